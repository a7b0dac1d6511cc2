/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// Text keeps 4.5:1 and control edges 3:1 against the backgrounds they sit on, in both themes.

// Tests run from the front end's folder.
const css = readFileSync(join(process.cwd(), 'src', 'styles', 'index.css'), 'utf8');

function palette(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const block = css.slice(start, css.indexOf('}', start));
  return Object.fromEntries([...block.matchAll(/--([a-z-]+):\s*(#[0-9a-f]{6})/g)].map((m) => [m[1]!, m[2]!]));
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const f = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(r!) + 0.7152 * f(g!) + 0.0722 * f(b!);
}

function ratio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

const TEXT: [string, string][] = [
  ['text', 'bg'],
  ['text', 'surface'],
  ['muted', 'bg'],
  ['muted', 'surface'],
  ['muted', 'hover'],
  ['primary', 'bg'],
  ['primary', 'surface'],
  ['primary-text', 'primary'],
  ['destructive', 'surface'],
  ['destructive', 'destructive-bg'],
  ['destructive-text', 'destructive'],
  ['warning', 'warning-bg'],
  ['success', 'surface'],
];
const EDGES: [string, string][] = [
  ['control-border', 'bg'],
  ['control-border', 'surface'],
];

describe.each([
  ['light', '.light'],
  ['dark', '.dark'],
])('the %s theme', (_name, selector) => {
  const p = palette(selector);
  it.each(TEXT)('%s on %s reads at 4.5:1 or more', (fg, bg) => {
    expect(ratio(p[fg]!, p[bg]!)).toBeGreaterThanOrEqual(4.5);
  });
  it.each(EDGES)('%s against %s shows at 3:1 or more', (fg, bg) => {
    expect(ratio(p[fg]!, p[bg]!)).toBeGreaterThanOrEqual(3);
  });
});
