// @vitest-environment node
import type { ChainSelection } from '@/shared/api/get-option-chain';
import { orderBlockingReason } from '@/app/terminal/blocking-reason';

const NIFTY: ChainSelection = { underlying: 'NIFTY', expiry: '2026-12-24', exchange: 'NFO', lot_size: 65 };
const up = { connected: true, synced: true, error: '' };

it.each([
  ['feed down, all else fine', { ...up, connected: false }, NIFTY, false, 'Trading feed must be connected before placing orders'],
  ['feed down and nothing synced', { connected: false, synced: false, error: 'x' }, null, true, 'Trading feed must be connected before placing orders'],
  ['not synced, no error', { ...up, synced: false }, NIFTY, false, 'Positions must be synchronized before placing orders'],
  ['not synced, with the sync error', { ...up, synced: false, error: 'Unable to synchronize broker positions and orders' }, NIFTY, false, 'Unable to synchronize broker positions and orders'],
  ['synced, no selection', up, null, false, 'Select a current instrument expiry before placing orders'],
  ['synced, a selection in flight', up, NIFTY, true, 'Select a current instrument expiry before placing orders'],
  ['synced with a stale error text', { ...up, error: 'old' }, NIFTY, false, ''],
  ['all ready', up, NIFTY, false, ''],
] as const)('%s', (_case, feed, selection, selecting, expected) => {
  expect(orderBlockingReason(feed, selection, selecting)).toBe(expected);
});
