// @vitest-environment node
import {
  formatAxisLabel,
  formatClock12,
  formatDate,
  formatDateTime,
  formatDayKey,
  formatMoney,
  formatTime,
  parseTime,
} from '@/shared/lib/format-india';

const iso = (d: Date | null) => (d ? d.toISOString() : null);

describe('parseTime', () => {
  it.each([
    ['2025-03-05', '2025-03-04T18:30:00.000Z'],
    ['  2025-03-05  ', '2025-03-04T18:30:00.000Z'],
    ['05-03-2025', '2025-03-04T18:30:00.000Z'],
    ['05/03/2025 09:15:00', '2025-03-05T03:45:00.000Z'],
    ['05:03:2025', '2025-03-04T18:30:00.000Z'],
    ['05-Mar-2025', '2025-03-04T18:30:00.000Z'],
    ['05 mar 25', '2025-03-04T18:30:00.000Z'],
    ['05MAR25', '2025-03-04T18:30:00.000Z'],
    ['2025-03-05 09:15:00', '2025-03-05T03:45:00.000Z'],
    ['2025-03-05T09:15', '2025-03-05T03:45:00.000Z'],
    ['2025-03-05T03:45:00Z', '2025-03-05T03:45:00.000Z'],
    ['2025-03-05T09:15:00+0530', '2025-03-05T03:45:00.000Z'],
    ['2025-03-05T04:15:00.250+00:30', '2025-03-05T03:45:00.250Z'],
    ['1741146300', '2025-03-05T03:45:00.000Z'],
    ['1741146300000', '2025-03-05T03:45:00.000Z'],
    ['31-02-2025', null],
    ['2025-02-30', null],
    ['05-Foo-2025', null],
    ['2025-03-05T25:00', null],
    ['123456789', null],
    ['yesterday', null],
    ['', null],
  ])('%j -> %s', (input, expected) => {
    expect(iso(parseTime(input))).toBe(expected);
  });

  it.each([
    [new Date('2025-03-05T03:45:00Z'), '2025-03-05T03:45:00.000Z'],
    [1741146300000, '2025-03-05T03:45:00.000Z'],
    [new Date('nope'), null],
    [Number.NaN, null],
    [null, null],
    [undefined, null],
  ])('non-text %s', (input, expected) => {
    expect(iso(parseTime(input))).toBe(expected);
  });
});

describe('formatting in Indian time', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  it.each(['UTC', 'America/Los_Angeles', 'Asia/Tokyo'])('is independent of the zone %s', (tz) => {
    vi.stubEnv('TZ', tz);
    expect(formatDate('2025-03-05')).toBe('05-Mar-25');
    expect(formatTime('2025-03-05T03:45:00Z')).toBe('09:15:00');
    expect(formatDayKey(new Date('2025-03-05T23:00:00Z'))).toBe('06-03-2025');
  });

  it.each([
    [formatDate, '2025-03-05 09:15:00', '05-Mar-25'],
    [formatTime, '2025-03-05 09:15:00', '09:15:00'],
    [formatTime, '2025-03-05T03:45:00Z', '09:15:00'],
    [formatDateTime, '2025-12-31T18:29:59Z', '31-Dec-25 23:59:59'],
    [formatDateTime, '2025-12-31T18:30:00Z', '01-Jan-26 00:00:00'],
    [formatDate, '31-02-2025', '31-02-2025'],
    [formatTime, 'garbage', 'garbage'],
    [formatDate, null, '--'],
    [formatDateTime, undefined, '--'],
    [formatClock12, '2025-03-05T03:45:02Z', '09:15:02 AM'],
    [formatClock12, '2025-03-05T06:30:00Z', '12:00:00 PM'],
    [formatClock12, '2025-03-05T18:30:05Z', '12:00:05 AM'],
    [formatClock12, '2025-03-05T10:00:00Z', '03:30:00 PM'],
  ] as const)('%o(%j) = %s', (fn, input, expected) => {
    expect(fn(input)).toBe(expected);
  });

  it('appends milliseconds on request', () => {
    expect(formatTime('2025-03-05T03:45:00.007Z', true)).toBe('09:15:00.007');
  });

  it('gives the next Indian day at 23:00 UTC', () => {
    expect(formatDayKey(new Date('2025-01-31T23:00:00Z'))).toBe('01-02-2025');
    expect(formatDayKey(new Date('2025-01-31T18:29:59Z'))).toBe('31-01-2025');
  });

  it.each([
    ['HH:mm', '09:15'],
    ['HH:mm:ss', '09:15:07'],
    ['DD MMM', '05-Mar-25'],
    ['DD MMM HH:mm', '05-Mar-25 09:15'],
    ['YYYY-MM-DD HH:mm:ss', '05-Mar-25 09:15:07'],
  ])('axis label for %s', (template, expected) => {
    expect(formatAxisLabel(new Date('2025-03-05T03:45:07Z'), template)).toBe(expected);
  });
});

describe('formatMoney', () => {
  it.each([
    [12_500_000, '1.25 Cr'],
    [-12_500_000, '-1.25 Cr'],
    [10_000_000, '1.00 Cr'],
    [9_999_999, '100.00 L'],
    [-250_000, '-2.50 L'],
    [100_000, '1.00 L'],
    [99_999.999, '1,00,000'],
    [99_999.99, '99,999.99'],
    [12_345.5, '12,345.5'],
    [1234, '1,234'],
    [999, '999'],
    [0, '0'],
    [-0.001, '0'],
    [-1234.567, '-1,234.57'],
    ['12345.5', '12,345.5'],
    [' 250000 ', '2.50 L'],
    ['12abc', '--'],
    ['', '--'],
    [null, '--'],
    [undefined, '--'],
    [Number.POSITIVE_INFINITY, '--'],
  ] as const)('%j -> %s', (value, expected) => {
    expect(formatMoney(value)).toBe(expected);
  });
});
