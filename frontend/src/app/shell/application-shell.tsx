import { useEffect, useState, type ReactNode } from 'react';
import { Navigate, Route, Routes, useLocation } from 'react-router';
import { getActiveBroker } from '@/shared/api/broker-connection';
import { installAudioUnlock } from '@/shared/notifications/sound-player';
import { ToastHost } from '@/shared/notifications/toast';
import type { BrokerSessionGate } from '@/front-door/hooks/use-broker-session-gate';
import { sessionReadiness } from '@/front-door/lib/session-poll';
import { StartupStatusScreen } from '@/desktop-shell/components/startup-status-screen';
import { useStartupGate } from '@/desktop-shell/hooks/use-startup-gate';
import { useStartupUpdateCheck } from '@/desktop-shell/hooks/use-startup-update-check';
import { FyersLoginScreen } from '@/fyers-connection/components/fyers-login-screen';
import { KiteLoginScreen } from '@/zerodha-connection/components/kite-login-screen';
import { MasterGenerationPage } from '@/terminal/components/master-generation-page';
import { BrokerFooter } from '@/app/shell/broker-footer';
import { ConnectionScreen } from '@/app/shell/connection-screen';
import { ChartWindowPage } from '@/app/terminal/chart-window-page';
import { TerminalPage } from '@/app/terminal/terminal-page';

/** Chooses between the connection, login, start-up and trading screens on every render. */
export function ApplicationShell({ gate }: { gate: BrokerSessionGate }) {
  const broker = getActiveBroker();
  const startup = useStartupGate();
  useStartupUpdateCheck(startup.state.phase, useLocation().pathname === '/chart-window');

  useEffect(() => installAudioUnlock(), []);

  const footer: ReactNode = <BrokerFooter />;
  const status = gate.status;
  const readiness = status ? sessionReadiness(status) : null;

  if (!status || readiness !== 'ready') {
    const restoring = status?.restoring_session === true;
    // Kite and Fyers have their own login screens; Kotak and Dhan sign in by themselves.
    if (!status || restoring || (broker !== 'zerodha' && broker !== 'fyers')) {
      return (
        <ConnectionScreen
          broker={broker}
          error={gate.error}
          restoring={restoring}
          onRetry={() => void gate.retry()}
          footer={footer}
        />
      );
    }
    if (broker === 'fyers') {
      return <FyersLoginScreen configured={readiness !== 'configure'} sessionError={gate.error} footer={footer} />;
    }
    return <KiteLoginScreen credentialsConfigured={readiness !== 'configure'} footer={footer} />;
  }

  if (startup.state.phase !== 'ready') {
    return <StartupStatusScreen state={startup.state} onRetry={startup.retry} footer={footer} />;
  }

  const hasMaster = startup.masterExists === true;
  return (
    <>
      <ToastHost />
      <Routes>
        <Route path="/" element={<Navigate to={hasMaster ? '/app' : '/generate-master'} replace />} />
        <Route
          path="/generate-master"
          element={<MasterRoute hasMaster={hasMaster} onMasterExists={startup.markMasterExists} footer={footer} />}
        />
        <Route path="/app" element={hasMaster ? <TerminalPage /> : <Navigate to="/generate-master" replace />} />
        <Route path="/chart-window" element={<ChartWindowPage />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </>
  );
}

/**
 * The master page. Reached because no master existed, it gives way to the terminal once one
 * exists (generated from the dialog or by the back end after its login); reached with a master,
 * it stays for a regeneration.
 */
function MasterRoute({
  hasMaster,
  onMasterExists,
  footer,
}: {
  hasMaster: boolean;
  onMasterExists: () => void;
  footer: ReactNode;
}) {
  const [cameWithoutMaster] = useState(!hasMaster);
  if (cameWithoutMaster && hasMaster) return <Navigate to="/app" replace />;
  return <MasterGenerationPage onMasterExists={onMasterExists} openAtOnce={!hasMaster} footer={footer} />;
}
