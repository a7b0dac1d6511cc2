import { createStore, useStore } from '@/shared/lib/store';

// The colour theme: light, dark or following the system, kept under "ui-theme".

export type Theme = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_KEY = 'ui-theme';
export const DEFAULT_THEME: Theme = 'dark';

function readStoredTheme(): Theme {
  try {
    const v = window.localStorage.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' || v === 'system' ? v : DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-color-scheme: dark)').matches
    : true;
}

export function resolveTheme(theme: Theme): ResolvedTheme {
  if (theme === 'system') return systemPrefersDark() ? 'dark' : 'light';
  return theme;
}

interface ThemeState {
  theme: Theme;
  resolved: ResolvedTheme;
}

export const themeStore = createStore<ThemeState>(() => {
  const theme = readStoredTheme();
  return { theme, resolved: resolveTheme(theme) };
});

export function setTheme(theme: Theme): void {
  try {
    window.localStorage.setItem(THEME_KEY, theme);
  } catch {
    // The theme still applies for this page.
  }
  themeStore.setState({ theme, resolved: resolveTheme(theme) });
}

/** The top bar's toggle: dark becomes light, anything else dark. */
export function toggleTheme(): void {
  setTheme(themeStore.getState().theme === 'dark' ? 'light' : 'dark');
}

export function useTheme<T>(selector: (s: ThemeState) => T): T {
  return useStore(themeStore, selector);
}
