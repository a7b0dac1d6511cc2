import { useEffect } from 'react';
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { automation } from '@/shared/stores/automation';
import { orders } from '@/shared/stores/orders';
import { makeView } from '@/testing/automation-view';
import { DOC_KEY, errorsShown, fakeEngine, optionPosition, resetPage, ROW_KEY } from '@/automation-engine/testing/engine';
import { setExitFraction, setLevel, switchTrailing } from '@/automation-engine/protection/editors';
import { ProtectionPriceInput } from '@/automation-engine/protection/price-input';
import { useProtectionBridge, type ProtectionBridge } from '@/automation-engine/protection/protection-bridge';
import { protectionStore, useProtection } from '@/automation-engine/protection/protection-store';

const trailingSL = { mode: 'profit' as const, ratio: '1:2' };
const settings = { trailingSL };

const held: { bridge: ProtectionBridge | null } = { bridge: null };
function Bridge({ index = 'NIFTY', expiry = '2026-12-24' }: { index?: string; expiry?: string }) {
  const bridge = useProtectionBridge({ userId: 'AB1234', broker: 'zerodha', selectedIndex: index, selectedExpiry: expiry });
  useEffect(() => {
    held.bridge = bridge;
  });
  return null;
}

async function mount(view = makeView(), rows = [optionPosition()]) {
  const engine = fakeEngine(view);
  orders.mergeServerPositions(rows, 1);
  await automation.read();
  const page = render(<Bridge />);
  return { engine, page };
}

beforeEach(() => resetPage());

describe('reading', () => {
  it('shows a stored stop under the row key of the matching position, none for others', async () => {
    const view = makeView({ settings: { rows: { ...makeView().settings.rows, rowSls: { [DOC_KEY]: 120 } } } });
    const other = optionPosition({ exchange_instrument_id: 41423, trading_symbol: 'NIFTY26DEC24000PE' });
    await mount(view, [optionPosition(), other]);
    expect(protectionStore.getState().rowSLs).toEqual({ [ROW_KEY]: 120 });
    expect(protectionStore.getState().scope).toEqual({ userId: 'AB1234', generation: 'zerodha' });
  });

  it('holds nothing while the view belongs to another account', async () => {
    const view = makeView({ account: 'XY9999', settings: { rows: { ...makeView().settings.rows, rowSls: { [DOC_KEY]: 120 } } } });
    await mount(view);
    expect(protectionStore.getState().rowSLs).toEqual({});
    expect(held.bridge!.ready).toBe(false);
  });
});

describe('stop-loss and target', () => {
  const long = optionPosition({ net_qty: 65, sell_qty: 0, buy_qty: 65 });
  it.each([
    ['a closed position', optionPosition({ net_qty: 0 }), 'SL', 90, 'This position is already closed'],
    ['a negative price', optionPosition(), 'SL', -1, 'Enter a valid positive price'],
    ['a price that is not a number', optionPosition(), 'TP', Number.NaN, 'Enter a valid positive price'],
    ['a long target below the last price', long, 'TP', 98, 'TP must be at or above LTP 99.00'],
    ['a long stop above the last price', long, 'SL', 100, 'SL must be at or below LTP 99.00'],
    ['a short stop below the last price', optionPosition(), 'SL', 98.5, 'SL must be at or above LTP 99.00'],
    ['a short target above the last price', optionPosition(), 'TP', 99.5, 'TP must be at or below LTP 99.00'],
  ] as const)('refuses %s before sending anything', async (_n, row, kind, price, text) => {
    const { engine } = await mount(makeView(), [row]);
    await expect(setLevel(row, kind, price, 99, settings)).rejects.toThrow(text);
    expect(engine.saves).toEqual([]);
  });

  it('sends a new stop under the document key and the document map name', async () => {
    const { engine } = await mount();
    await expect(setLevel(optionPosition(), 'SL', 110, 99, settings)).resolves.toBe(110);
    expect(engine.saves).toEqual([{ rowPatch: { rowSls: { [DOC_KEY]: 110 } } }]);
    await waitFor(() => expect(protectionStore.getState().rowSLs[ROW_KEY]).toBe(110));
    // 0 clears it.
    await expect(setLevel(optionPosition(), 'SL', 0, 99, settings)).resolves.toBeNull();
    expect(engine.saves[1]).toEqual({ rowPatch: { rowSls: { [DOC_KEY]: null } } });
  });

  it('sends nothing for the value already stored', async () => {
    const view = makeView({ settings: { rows: { ...makeView().settings.rows, rowTargets: { [DOC_KEY]: 80 } } } });
    const { engine } = await mount(view);
    await setLevel(optionPosition(), 'TP', 80, 99, settings);
    expect(engine.saves).toEqual([]);
  });

  it('moves an enabled trailing stop with a new stop in the same call', async () => {
    const trailing = { enabled: true, baseSL: 110, referencePrice: 100, bestPrice: 95, mode: 'immediate', ratio: '1:3' };
    const rows = { ...makeView().settings.rows, rowSls: { [DOC_KEY]: 110 }, rowTrailingConfigs: { [DOC_KEY]: trailing } };
    const { engine } = await mount(makeView({ settings: { rows } }));
    await setLevel(optionPosition(), 'SL', 105, 99, settings);
    expect(engine.saves).toEqual([
      {
        rowPatch: {
          rowSls: { [DOC_KEY]: 105 },
          rowTrailingConfigs: {
            [DOC_KEY]: { enabled: true, baseSL: 105, referencePrice: 99, bestPrice: 99, mode: 'profit', ratio: '1:2' },
          },
        },
      },
    ]);
  });
});

describe('trailing and exit fractions', () => {
  it('refuses trailing without a stop', async () => {
    const { engine } = await mount();
    await expect(switchTrailing(optionPosition(), true, 99, settings)).rejects.toThrow('Set an SL first before enabling trailing');
    expect(engine.saves).toEqual([]);
  });

  it('switches trailing on from the stop and off with the stop in one call', async () => {
    const rows = { ...makeView().settings.rows, rowSls: { [DOC_KEY]: 110 } };
    const { engine } = await mount(makeView({ settings: { rows } }));
    await switchTrailing(optionPosition(), true, 99, settings);
    expect(engine.saves[0]).toEqual({
      rowPatch: {
        rowTrailingConfigs: {
          [DOC_KEY]: { enabled: true, baseSL: 110, referencePrice: 99, bestPrice: 99, mode: 'profit', ratio: '1:2' },
        },
      },
    });
    await waitFor(() => expect(protectionStore.getState().rowTrailingConfigs[ROW_KEY]?.enabled).toBe(true));
    // Off: the stop travels with the disabled configuration (unchanged, so the patch holds only the latter).
    await switchTrailing(optionPosition(), false, 99, settings);
    expect(engine.saves[1]).toEqual({
      rowPatch: {
        rowTrailingConfigs: {
          [DOC_KEY]: { enabled: false, baseSL: 110, referencePrice: null, bestPrice: null, mode: 'profit', ratio: '1:2' },
        },
      },
    });
  });

  it.each([
    ['SL', 0.5, { rowSlExitFractions: { [DOC_KEY]: 0.5 } }],
    ['TP', 0.25, { rowTargetExitFractions: { [DOC_KEY]: 0.25 } }],
  ] as const)('sends the %s exit fraction under its document name', async (kind, fraction, rowPatch) => {
    const { engine } = await mount();
    await setExitFraction(ROW_KEY, kind, fraction);
    expect(engine.saves).toEqual([{ rowPatch }]);
  });

  it('refuses a fraction of 0.3', async () => {
    const { engine } = await mount();
    await expect(setExitFraction(ROW_KEY, 'SL', 0.3)).rejects.toThrow('Invalid exit fraction');
    expect(engine.saves).toEqual([]);
  });
});

describe('global limits', () => {
  it('moves the ATM straddle to the selected index and expiry, clearing the other limit', async () => {
    const global = { index: 'BANKNIFTY', expiry: '2026-12-31', atmStraddleSL: 300, atmStraddleTarget: 500 };
    const { engine } = await mount(makeView({ settings: { global } }));
    expect(held.bridge!.atmMatches).toBe(false);
    await act(() => held.bridge!.changeGlobal('atmStraddleSL', 250));
    expect(engine.saves).toEqual([
      { globalPatch: { index: 'NIFTY', expiry: '2026-12-24', atmStraddleSL: 250, atmStraddleTarget: null } },
    ]);
    expect(held.bridge!.atmMatches).toBe(true);
    await act(() => held.bridge!.changeGlobal('accountSL', -2000));
    expect(engine.saves[1]).toEqual({ globalPatch: { accountSL: -2000 } });
  });
});

describe('before the engine is reachable', () => {
  it('fails without the save hook, then without a snapshot for the client', async () => {
    fakeEngine();
    orders.mergeServerPositions([optionPosition()], 1);
    await expect(setLevel(optionPosition(), 'SL', 110, 99, settings)).rejects.toThrow(
      'Wait for backend position protection to synchronize',
    );
    render(<Bridge />);
    await expect(setLevel(optionPosition(), 'SL', 110, 99, settings)).rejects.toThrow('Wait for saved protection to synchronize');
    await expect(held.bridge!.changeGlobal('accountSL', 100)).rejects.toThrow('Wait for saved protection to synchronize');
  });
});

describe('price input', () => {
  function Input({ save }: { save: (v: number | null) => Promise<number | null | void> }) {
    const stored = useProtection((s) => s.rowSLs[ROW_KEY] ?? null);
    return <ProtectionPriceInput editKey={`${ROW_KEY}:SL`} label="Stop-loss" stored={stored} save={save} />;
  }

  it('is busy while pending, ignores a second commit, and keeps the confirmed value until stored', async () => {
    let finish!: (v: number) => void;
    const save = vi.fn(() => new Promise<number>((r) => (finish = r)));
    render(<Input save={save} />);
    const input = screen.getByRole('textbox', { name: 'Stop-loss' });
    await userEvent.type(input, '110{Enter}');
    expect(input).toBeDisabled();
    expect(input).toHaveAttribute('aria-busy', 'true');
    act(() => input.blur());
    expect(save).toHaveBeenCalledTimes(1);
    await act(async () => finish(110));
    expect(input).toHaveValue('110');
    expect(input).toBeEnabled();
    act(() => protectionStore.setState({ rowSLs: { [ROW_KEY]: 110 } }));
    expect(input).toHaveValue('110');
    expect(input.parentElement).toHaveClass('armed');
  });

  it.each([
    ['with its text', 'Invalid row protection values', 'Invalid row protection values'],
    ['without text', '', 'Unable to save position protection'],
  ])('after a failed save %s shows no value and is not armed', async (_n, text, shown) => {
    act(() => protectionStore.setState({ rowSLs: { [ROW_KEY]: 120 } }));
    render(<Input save={() => Promise.reject(new Error(text))} />);
    const input = screen.getByRole('textbox', { name: 'Stop-loss' });
    expect(input.parentElement).toHaveClass('armed');
    await userEvent.clear(input);
    await userEvent.type(input, '110{Enter}');
    await waitFor(() => expect(input).toHaveValue(''));
    expect(input.parentElement).not.toHaveClass('armed');
    expect(errorsShown()).toEqual([shown]);
  });
});
