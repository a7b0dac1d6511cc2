// Turns a `market_data` event into a live tick sample for the chart screens.

export interface LiveTickSample {
  exchange_instrument_id: number;
  last_traded_price: number;
  timestamp: number;
  last_traded_quantity?: number;
  total_traded_quantity?: number;
  average_traded_price?: number;
}

function nonNegative(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined;
}

export function marketDataToTickSample(
  data: unknown,
  instrumentId: number,
  now: number = Date.now(),
): LiveTickSample | null {
  if (data === null || typeof data !== 'object') return null;
  const d = data as { instrument_id?: unknown; tick?: unknown };
  if (d.instrument_id !== instrumentId) return null;
  if (d.tick === null || typeof d.tick !== 'object') return null;
  const tick = d.tick as Record<string, unknown>;
  if (tick.instrument_token !== instrumentId) return null;
  const price = tick.last_price;
  if (typeof price !== 'number' || !Number.isFinite(price) || price <= 0) return null;
  const sample: LiveTickSample = {
    exchange_instrument_id: instrumentId,
    last_traded_price: price,
    timestamp: now,
  };
  const qty = nonNegative(tick.last_quantity);
  if (qty !== undefined) sample.last_traded_quantity = qty;
  const vol = nonNegative(tick.volume);
  if (vol !== undefined) sample.total_traded_quantity = vol;
  const avg = nonNegative(tick.average_price);
  if (avg !== undefined) sample.average_traded_price = avg;
  return sample;
}
