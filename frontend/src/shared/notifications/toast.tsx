import { Toaster, toast as sonner, type ExternalToast } from 'sonner';
import { useTheme } from '@/shared/theme/theme-store';
import type { NotificationType } from '@/shared/notifications/history';

// The one module that talks to the toast library. A toast shown with the id of one still on
// screen replaces it, which is how a loading toast turns into its outcome.

export interface ToastOptions {
  id?: number | string;
  action?: { label: string; onClick: () => void };
  duration?: number;
}

function toExternal(options: ToastOptions | undefined): ExternalToast {
  if (!options) return {};
  const out: ExternalToast = {};
  if (options.id !== undefined) out.id = options.id;
  if (options.duration !== undefined) out.duration = options.duration;
  if (options.action) out.action = { label: options.action.label, onClick: options.action.onClick };
  return out;
}

export const toast = {
  show(type: NotificationType | string, message: string, options?: ToastOptions): number | string {
    const ext = toExternal(options);
    switch (type) {
      case 'success':
        return sonner.success(message, ext);
      case 'error':
        return sonner.error(message, ext);
      case 'warning':
        return sonner.warning(message, ext);
      case 'info':
        return sonner.info(message, ext);
      default:
        return sonner(message, ext);
    }
  },
  loading(message: string, options?: ToastOptions): number | string {
    return sonner.loading(message, toExternal(options));
  },
  dismiss(id?: number | string): void {
    sonner.dismiss(id);
  },
};

/** The page's one toast host: top right, close buttons, coloured by type, following the theme. */
export function ToastHost() {
  const theme = useTheme((s) => s.theme);
  return <Toaster position="top-right" theme={theme} closeButton richColors gap={8} />;
}
