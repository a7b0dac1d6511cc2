import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { optionChainViewStore } from '@/shared/settings/option-chain-view';
import { chainKey, marketData, useMarketData } from '@/shared/stores/market-data';
import type { ChainRow } from '@/shared/stream/events';
import { chainLegs, rowsInRange } from '@/terminal/option-chain/chain-legs';
import { OptionChainPanel, type OptionChainPanelProps } from '@/terminal/option-chain/option-chain-panel';

const greeks = (delta: number) => ({ iv: 0.14, delta, gamma: 0.0012, theta: -5.5, vega: 8.2, rho: 1.1 });
const row = (strike: number, ce: number, pe: number): ChainRow => ({
  strike,
  ce_id: strike * 10 + 1,
  pe_id: strike * 10 + 2,
  ce_price: ce,
  pe_price: pe,
  straddle: ce + pe,
  ce_greeks: greeks(0.5),
  pe_greeks: greeks(-0.5),
  ce_oi: 1250000,
  pe_oi: 980000,
});

/** The panel as the terminal hosts it: rows read from the market data store by selector. */
function LiveChain(props: Partial<OptionChainPanelProps>) {
  const chain = useMarketData((s) => s.chains[chainKey('NIFTY', '2026-12-24')]);
  return (
    <OptionChainPanel
      rows={chain?.rows ?? []}
      index="NIFTY"
      atmStrike={chain?.atmStrike ?? null}
      ordersDisabled=""
      loading={false}
      onOrder={() => {}}
      onStraddleOrder={() => {}}
      viewMode="straddle"
      range={10}
      strikeStep={50}
      quantity={65}
      lotSize={65}
      onQuantityChange={() => {}}
      autoAdjust={false}
      autoHedge={{ enabled: false, onChange: () => {} }}
      onOpenChart={() => {}}
      {...props}
    />
  );
}

beforeEach(() => {
  marketData.reset();
  optionChainViewStore.setState({ displayView: 'ltp', enabledViews: { ltp: true, greek: true, oi: true } });
  marketData.setChainSnapshot('NIFTY', '2026-12-24', [row(23950, 120.5, 80.25), row(24000, 95, 101.5), row(24050, 70, 130)], 24000);
});

const strikeRow = (strike: string) => screen.getByRole('rowheader', { name: new RegExp(`^${strike}`) }).closest('tr')!;

it('shows the chain in last prices, then follows price deltas and open interest updates', () => {
  render(<LiveChain />);
  const atm = strikeRow('24000');
  expect(atm).toHaveAttribute('aria-current', 'true');
  expect(within(atm).getByText('95.00')).toBeInTheDocument();
  expect(within(atm).getByText('196.50')).toBeInTheDocument();

  act(() => marketData.applyDelta({ index: 'NIFTY', expiry: '2026-12-24', strike: 24000, option_type: 'CE', price: 97.35, greeks: greeks(0.52) }));
  expect(within(strikeRow('24000')).getByText('97.35')).toBeInTheDocument();
  expect(within(strikeRow('24000')).getByText('198.85')).toBeInTheDocument();

  act(() => optionChainViewStore.setDisplayView('oi'));
  expect(screen.getByRole('columnheader', { name: 'CE OI' })).toBeInTheDocument();
  act(() => marketData.applyOpenInterest({ index: 'NIFTY', expiry: '2026-12-24', strike: 24000, option_type: 'PE', open_interest: 1500000 }));
  expect(within(strikeRow('24000')).getByText('15,00,000')).toBeInTheDocument();

  act(() => optionChainViewStore.setDisplayView('greek'));
  expect(screen.getByRole('columnheader', { name: 'CE Delta' })).toBeInTheDocument();
  expect(within(strikeRow('24000')).getByText('0.52')).toBeInTheDocument();
});

it('passes buy, sell and straddle clicks on, and disables them with the blocking reason', () => {
  const onOrder = vi.fn();
  const onStraddleOrder = vi.fn();
  const { rerender } = render(<LiveChain onOrder={onOrder} onStraddleOrder={onStraddleOrder} />);
  fireEvent.click(screen.getByRole('button', { name: 'Sell 24050 CE' }));
  fireEvent.click(screen.getByRole('button', { name: 'Buy 23950 PE' }));
  fireEvent.click(screen.getByRole('button', { name: 'Sell 24000 straddle' }));
  expect(onOrder.mock.calls).toEqual([
    [24050, 'CE', 'SELL'],
    [23950, 'PE', 'BUY'],
  ]);
  expect(onStraddleOrder).toHaveBeenCalledWith(24000, 'SELL');

  rerender(<LiveChain onOrder={onOrder} ordersDisabled="Trading feed must be connected before placing orders" />);
  expect(screen.getByRole('button', { name: 'Buy 24000 CE' })).toBeDisabled();
  expect(screen.getByRole('button', { name: 'Sell 24000 straddle' })).toBeDisabled();
  // Charts stay available while orders are blocked.
  expect(screen.getByRole('button', { name: 'Open 24000 CE chart' })).toBeEnabled();
});

it('marks a quantity that is not whole lots beside the field', () => {
  const onQuantityChange = vi.fn();
  render(<LiveChain onQuantityChange={onQuantityChange} />);
  const field = screen.getByLabelText('Quantity');
  fireEvent.change(field, { target: { value: '100' } });
  fireEvent.blur(field);
  expect(field).toHaveAttribute('aria-invalid', 'true');
  expect(field).toHaveAccessibleDescription('Quantity must be a multiple of the lot size 65.');
  expect(onQuantityChange).not.toHaveBeenCalled();
  fireEvent.change(field, { target: { value: '130' } });
  fireEvent.blur(field);
  expect(onQuantityChange).toHaveBeenCalledWith(130);
  expect(field).toHaveAttribute('aria-invalid', 'false');
});

describe('chain legs', () => {
  const rows = [row(23900, 1, 1), row(23950, 1, 1), row(24000, 1, 1), row(24050, 1, 1), row(24100, 1, 1)];

  it.each([
    ['a bought call alone', ['CE'], 'BUY', true, [[24000, 'CE', 'BUY']], []],
    ['a sold call with its hedge two strikes up', ['CE'], 'SELL', true, [[24000, 'CE', 'SELL'], [24100, 'CE', 'BUY']], []],
    ['a sold straddle with hedges both ways', ['CE', 'PE'], 'SELL', true, [[24000, 'CE', 'SELL'], [24100, 'CE', 'BUY'], [24000, 'PE', 'SELL'], [23900, 'PE', 'BUY']], []],
    ['a sold put without hedging', ['PE'], 'SELL', false, [[24000, 'PE', 'SELL']], []],
  ] as const)('%s', (_, types, side, hedged, expected, missing) => {
    const out = chainLegs(rows, 24000, types, side, { enabled: hedged, distance: 2, strikeStep: 50 });
    expect(out.legs.map((l) => [l.strike, l.optionType, l.side])).toEqual(expected);
    expect(out.legs[0]!.instrumentToken).toBe(24000 * 10 + (types[0] === 'CE' ? 1 : 2));
    expect(out.missing).toEqual(missing);
  });

  it('names a hedge strike outside the chain instead of placing it', () => {
    const out = chainLegs(rows, 24100, ['CE'], 'SELL', { enabled: true, distance: 2, strikeStep: 50 });
    expect(out.missing).toEqual(['24200 CE hedge']);
  });

  it('keeps the strikes within the range around the ATM strike', () => {
    expect(rowsInRange(rows, 24010, 1).map((r) => r.strike)).toEqual([23950, 24000, 24050]);
    expect(rowsInRange(rows, null, 1)).toHaveLength(5);
  });
});
