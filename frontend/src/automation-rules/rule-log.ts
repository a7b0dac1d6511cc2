import { readJson, writeJson } from '@/shared/lib/storage';

// The rules panel's own log in local storage: newest entry first, at most 100 entries.

export const RULE_LOG_KEY = 'tarsune-rules-logs';
export const RULE_LOG_LIMIT = 100;
const LOG_READ = '[RulesPanel] Failed to read rule log:';
const LOG_WRITE = '[RulesPanel] Failed to save rule log:';

export interface RuleLogEntry {
  message: string;
  type: 'info' | 'success' | 'warning' | 'error';
  ruleUniqueId: string;
  index: string;
  id: string;
  timestamp: string;
}

export function readRuleLog(): RuleLogEntry[] {
  const stored = readJson(RULE_LOG_KEY, LOG_READ);
  return Array.isArray(stored) ? (stored as RuleLogEntry[]) : [];
}

export function appendRuleLog(entry: Omit<RuleLogEntry, 'id' | 'timestamp'>, now: Date = new Date()): RuleLogEntry {
  const full: RuleLogEntry = { ...entry, id: crypto.randomUUID(), timestamp: now.toISOString() };
  writeJson(RULE_LOG_KEY, [full, ...readRuleLog()].slice(0, RULE_LOG_LIMIT), LOG_WRITE);
  return full;
}
