import { act, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { automation } from '@/shared/stores/automation';
import { orders, type PositionRow } from '@/shared/stores/orders';
import { makeView } from '@/testing/automation-view';
import { ManagementTable } from '@/terminal/trading/management-table';
import { PositionsTable } from '@/terminal/trading/positions-table';
import { ProtectionHeaders, ProtectionCells } from '@/automation-engine/protection/protection-cells';
import { documentKeyOf, rowKeyOf } from '@/automation-engine/protection/position-keys';
import { ProtectionPanel } from '@/automation-engine/protection/row-protection';
import { fakeEngine, optionPosition, resetPage } from '@/automation-engine/testing/engine';
import { renderWithAccount } from '@/automation-engine/testing/with-account';

// How much of the tables a poll re-renders: with 200 F&O positions, an unchanged view renders no
// row again, and a view that changes one stop renders that row alone.

const rendered: string[] = [];
const columns = {
  header: <ProtectionHeaders />,
  cells: (row: PositionRow) => (
    <Profiler id={rowKeyOf(row)} onRender={(id) => rendered.push(id)}>
      <ProtectionCells row={row} />
    </Profiler>
  ),
};

beforeEach(() => resetPage());

it('a poll renders only the rows whose protection changed', async () => {
  const rows = Array.from({ length: 200 }, (_, i) =>
    optionPosition({ exchange_instrument_id: 50_000 + i, trading_symbol: `NIFTY26DEC${24_000 + i * 50}CE` }),
  );
  const stored = Object.fromEntries(rows.map((r, i) => [documentKeyOf(r), 150 + i]));
  const engine = fakeEngine(makeView({ settings: { rows: { ...makeView().settings.rows, rowSls: stored } } }));
  orders.mergeServerPositions(rows, 1);
  await renderWithAccount(
    <>
      <ManagementTable
        ordersDisabled=""
        protection={columns}
        panel={<ProtectionPanel userId="AB1234" broker="zerodha" selectedIndex="NIFTY" selectedExpiry="" />}
      />
      <PositionsTable protection={columns} />
    </>,
  );
  await act(() => automation.read());
  expect(screen.getAllByRole('textbox', { name: `Stop-loss of ${String(rows[7]!.trading_symbol)}` })[0]).toHaveValue('157');

  rendered.length = 0;
  engine.view = structuredClone(engine.view);
  await act(() => automation.read());
  expect(rendered).toEqual([]);

  const changed = rowKeyOf(rows[42]!);
  engine.view = structuredClone(engine.view);
  (engine.view.settings.rows.rowSls as Record<string, number>)[documentKeyOf(rows[42]!)] = 175;
  await act(() => automation.read());
  expect(new Set(rendered)).toEqual(new Set([changed]));
  expect(rendered).toHaveLength(2);
  // Rendering 400 rows in jsdom takes seconds on a loaded machine.
}, 90_000);
