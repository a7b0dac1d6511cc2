import type { ReactNode } from 'react';

export function Alert({ children, tone = 'destructive' }: { children: ReactNode; tone?: 'destructive' | 'warning' }) {
  return (
    <div role="alert" className={`alert alert-${tone}`}>
      {children}
    </div>
  );
}
