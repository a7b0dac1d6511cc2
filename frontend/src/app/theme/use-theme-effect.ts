import { useEffect } from 'react';
import { resolveTheme, themeStore, type Theme } from '@/shared/theme/theme-store';

// Puts the resolved theme's class on the root element and follows the system preference while
// the theme is "system". The window frame is left alone: the desktop program has no command
// for its theme.
export function useThemeEffect(): void {
  useEffect(() => {
    const apply = (theme: Theme) => {
      const resolved = resolveTheme(theme);
      const root = document.documentElement;
      root.classList.remove(resolved === 'dark' ? 'light' : 'dark');
      root.classList.add(resolved);
      if (themeStore.getState().resolved !== resolved) themeStore.setState({ resolved });
    };
    apply(themeStore.getState().theme);
    const unsubscribe = themeStore.subscribe((s, prev) => {
      if (s.theme !== prev.theme) apply(s.theme);
    });
    const mq = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    const onSystem = () => {
      if (themeStore.getState().theme === 'system') apply('system');
    };
    mq?.addEventListener('change', onSystem);
    return () => {
      unsubscribe();
      mq?.removeEventListener('change', onSystem);
    };
  }, []);
}
