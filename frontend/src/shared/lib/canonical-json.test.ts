import { canonicalEqual, canonicalJson } from '@/shared/lib/canonical-json';

describe('canonical JSON', () => {
  it.each([
    ['member order', { b: 1, a: { d: 2, c: 3 } }, { a: { c: 3, d: 2 }, b: 1 }, true],
    ['an undefined member is not sent', { a: 1, b: undefined }, { a: 1 }, true],
    ['objects inside arrays', [{ y: 1, x: 2 }], [{ x: 2, y: 1 }], true],
    ['array order counts', [1, 2], [2, 1], false],
    ['null differs from absent', { a: null }, {}, false],
    ['numbers compare as JSON writes them', { a: 1.0 }, { a: 1 }, true],
    ['text is not a number', { a: '1' }, { a: 1 }, false],
  ])('%s', (_name, a, b, same) => {
    expect(canonicalEqual(a, b)).toBe(same);
  });

  it('writes sorted members at every depth', () => {
    expect(canonicalJson({ z: [{ b: 1, a: 2 }], a: undefined, m: null })).toBe('{"m":null,"z":[{"a":2,"b":1}]}');
    expect(canonicalJson(undefined)).toBe('null');
  });
});
