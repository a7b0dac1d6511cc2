// The chart screens of the Trade panel. The charts themselves arrive with the chart windows; until
// then each names what it will show.

export interface ChartInstrument {
  instrumentId: number;
  underlying: string;
  optionType: string;
  strike: number | string;
  [key: string]: unknown;
}

export function TradeTabChart({ instrument }: { instrument: ChartInstrument | null }) {
  return <h2 className="chart-heading">{instrument ? `Chart ${instrument.underlying}` : 'Chart'}</h2>;
}

export function AtmStraddleChart({ underlying, expiry }: { underlying: string; expiry: string }) {
  return (
    <h2 className="chart-heading">
      ATM straddle {underlying} {expiry}
    </h2>
  );
}
