import { useState } from 'react';
import { useLocation } from 'react-router';
import { isDesktop } from '@/shared/bridge/bridge';
import { Button } from '@/shared/ui/button';
import { BrokerAccountsEditor } from '@/desktop-shell/components/broker-accounts-editor';

/** Under the connection, master and start-up screens of the main window: the accounts editor toggle. */
export function BrokerFooter() {
  const [open, setOpen] = useState(false);
  const { pathname } = useLocation();
  if (!isDesktop() || pathname.startsWith('/chart-window')) return null;
  return (
    <div className="broker-footer">
      <Button variant="link" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        {open ? 'Close broker accounts' : 'Edit broker credentials or switch broker'}
      </Button>
      {open && <BrokerAccountsEditor />}
    </div>
  );
}
