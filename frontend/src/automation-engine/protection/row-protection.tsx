import type { PositionRow } from '@/shared/stores/orders';
import { useAutomaticStopLoss } from '@/automation-engine/protection/automatic-stop-loss';
import { GlobalLimits } from '@/automation-engine/protection/global-limits';
import { useProtectionBridge, type ProtectionBridgeInputs } from '@/automation-engine/protection/protection-bridge';
import { ProtectionCells, ProtectionHeaders } from '@/automation-engine/protection/protection-cells';

// What the terminal hands the positions tables: the protection columns of a row, and, for the
// management view, the bridge that saves them (mounted with that view) with the global limits.

export const protectionColumns = {
  header: <ProtectionHeaders />,
  cells: (row: PositionRow) => <ProtectionCells row={row} />,
};

export function ProtectionPanel(props: ProtectionBridgeInputs) {
  const bridge = useProtectionBridge(props);
  useAutomaticStopLoss(bridge.ready, props.userId);
  return <GlobalLimits bridge={bridge} />;
}
