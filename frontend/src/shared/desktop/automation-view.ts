import { z } from 'zod';
import { parseReply } from '@/shared/api/reply-schema';

// The automation view every automation command answers with, checked where it arrives: a view of
// the wrong shape fails the call that brought it and never reaches a screen.
//
// Exports: `AutomationView`, `AutomationRows`, `automationViewSchema`, `parseAutomationView`,
// `ROW_MAP_NAMES` (the five row protection maps under their document names).

/** The row protection maps of the document, each keyed by the position key. */
export const ROW_MAP_NAMES = [
  'rowSls',
  'rowTargets',
  'rowSlExitFractions',
  'rowTargetExitFractions',
  'rowTrailingConfigs',
] as const;
export type RowMapName = (typeof ROW_MAP_NAMES)[number];

const record = z.record(z.string(), z.unknown());

const rowsSchema = z.looseObject({
  rowSls: record.default({}),
  rowTargets: record.default({}),
  rowSlExitFractions: record.default({}),
  rowTargetExitFractions: record.default({}),
  rowTrailingConfigs: record.default({}),
});

export const automationViewSchema = z.object({
  account: z.string().nullable(),
  settings: z.looseObject({
    rows: rowsSchema,
    // Free values as the document holds them: null until something was saved.
    global: record.nullable(),
    rules: z.unknown(),
    execution: z.unknown(),
  }),
  savedRows: rowsSchema,
  armed: z.boolean(),
  busyTokens: z.array(z.number()),
  ready: z.boolean(),
  reason: z.string(),
  pendingUnknown: z.boolean(),
  straddleCounts: z.record(z.string(), z.number()),
  straddleActive: z.array(z.string()),
  continuationReady: z.boolean(),
});

export type AutomationView = z.infer<typeof automationViewSchema>;
export type AutomationRows = AutomationView['settings']['rows'];

/** The view checked; throws "The local API's automation view reply was malformed." otherwise. */
export function parseAutomationView(data: unknown): AutomationView {
  return parseReply(automationViewSchema, data, 'automation view');
}
