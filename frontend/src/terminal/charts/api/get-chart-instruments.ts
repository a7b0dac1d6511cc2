import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const SpotInstrument = z.object({
  instrumentId: z.number().int().positive(),
  underlying: z.string().min(1),
  optionType: z.literal('SPOT'),
  strike: z.literal('SPOT'),
});
const InstrumentsReply = z.object({ spot_instruments: z.array(SpotInstrument) });

export type SpotInstrument = z.infer<typeof SpotInstrument>;

/** GET /api/market/chart/instruments: the index instruments a spot chart can show. */
export async function getChartInstruments(): Promise<SpotInstrument[]> {
  const { data } = await apiClient.get<unknown>('/api/market/chart/instruments');
  return parseReply(InstrumentsReply, data, 'chart instruments').spot_instruments;
}
