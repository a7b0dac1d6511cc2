import { filterLogLines, logDateLabel, parseLogLine, parseLogLines, todayLogDate } from '@/desktop-shell/lib/log-lines';

describe('parseLogLine', () => {
  it.each([
    [
      '2026-01-05T10:00:00.123456Z  INFO halvex_zurove_lib: started',
      { timestamp: '15:30:00.123', level: 'INFO', message: 'halvex_zurove_lib: started' },
    ],
    ['2026-01-05T10:00:00Z WARN slow reply', { timestamp: '15:30:00', level: 'WARN', message: 'slow reply' }],
    ['2026-01-05T10:00:00.5+0530 ERROR x', { timestamp: '10:00:00.500', level: 'ERROR', message: 'x' }],
    ['2026-01-05T10:00:00 DEBUG no zone is IST', { timestamp: '10:00:00', level: 'DEBUG', message: 'no zone is IST' }],
    ['2026-01-05T23:59:59-01:00 TRACE t', { timestamp: '06:29:59', level: 'TRACE', message: 't' }],
    ['2026-01-05T10:00:00Z NOTICE not a level', { timestamp: '15:30:00', message: 'NOTICE not a level' }],
    ['2026-13-45T99:00:00Z INFO odd', { timestamp: '2026-13-45T99:00:00Z', level: 'INFO', message: 'odd' }],
    ['panic without a time', { timestamp: '', message: 'panic without a time' }],
  ])('%s', (text, expected) => {
    expect(parseLogLine(text, 7)).toEqual({ id: 7, ...expected });
  });

  it('keeps the last 20,000 lines of a longer file, numbered from 0', () => {
    const texts = Array.from({ length: 25_000 }, (_, i) => `line ${i}`);
    const lines = parseLogLines(texts);
    expect(lines).toHaveLength(20_000);
    expect(lines[0]).toEqual({ id: 0, timestamp: '', message: 'line 5000' });
    expect(lines.at(-1)?.message).toBe('line 24999');
  });

  it('filters on time, message or level, ignoring case and blanks', () => {
    const lines = parseLogLines([
      '2026-01-05T10:00:00Z WARN slow',
      '2026-01-05T10:00:01Z INFO a warning text',
      '2026-01-05T10:00:02Z INFO other',
    ]);
    expect(filterLogLines(lines, '  warn ').map((l) => l.id)).toEqual([0, 1]);
    expect(filterLogLines(lines, '15:30:02').map((l) => l.id)).toEqual([2]);
    expect(filterLogLines(lines, '')).toHaveLength(3);
  });

  it('names days in Indian Standard Time', () => {
    expect(todayLogDate(Date.UTC(2026, 11, 14, 18, 29, 59))).toBe('14-12-2026');
    expect(todayLogDate(Date.UTC(2026, 11, 14, 18, 30, 0))).toBe('15-12-2026');
    expect(logDateLabel('14-12-2026')).toBe('14-Dec-26');
    expect(logDateLabel('odd')).toBe('odd');
  });
});
