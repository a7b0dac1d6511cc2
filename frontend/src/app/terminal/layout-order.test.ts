import { lampState, mergeOrder, moveItem, readOrder, sortIndexes, spotKeyOf, TOP_BAR_RIGHT_DEFAULT } from '@/app/terminal/layout-order';

describe('stored orders', () => {
  it('keeps known ids in stored order, drops unknown ones and appends missing ones', () => {
    const stored = ['clock-x', 'logs', 'connection-status', 'theme-toggle', 'settings', 'notifications', 'margin-summary'];
    expect(mergeOrder(stored, TOP_BAR_RIGHT_DEFAULT)).toEqual([
      'logs',
      'connection-status',
      'theme-toggle',
      'settings',
      'notifications',
      'margin-summary',
      'clock',
    ]);
  });

  it.each([
    ['not a list', { a: 1 }],
    ['a list with a number', ['logs', 3]],
    ['nothing', undefined],
  ])('gives the default order for %s', (_, stored) => {
    expect(mergeOrder(stored, ['a', 'b'])).toEqual(['a', 'b']);
  });

  it('logs a storage read failure with its owner and key and gives the default', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readOrder('tarsune-topbar-left-order', ['x'], 'TopBar')).toEqual(['x']);
    expect(log).toHaveBeenCalledWith('[TopBar] Failed to read tarsune-topbar-left-order:', expect.any(Error));
  });

  it('moves an item onto the place of another', () => {
    expect(moveItem(['a', 'b', 'c'], 'c', 'a')).toEqual(['c', 'a', 'b']);
    expect(moveItem(['a', 'b', 'c'], 'a', 'c')).toEqual(['b', 'c', 'a']);
  });
});

describe('top bar vocabulary', () => {
  it.each([
    ['NIFTY', 'nifty'],
    ['MIDCP NIFTY', 'midcpnifty'],
    ['India VIX', 'vix'],
    ['VIX', 'vix'],
    ['NIFTY NEXT 50', 'niftynext50'],
    ['RELIANCE', null],
  ])('the spot key of %s is %s', (name, key) => {
    expect(spotKeyOf(name)).toBe(key);
  });

  it('sorts indexes in the house order with other names after them in their own order', () => {
    expect(sortIndexes(['ZETA', 'BANKNIFTY', 'ALPHA', 'NIFTY NEXT 50', 'SENSEX', 'NIFTY'])).toEqual([
      'NIFTY',
      'SENSEX',
      'BANKNIFTY',
      'NIFTY NEXT 50',
      'ZETA',
      'ALPHA',
    ]);
  });

  it.each([
    [{ connected: true, status: 'Auth Failed' }, 'connected'],
    [{ connected: false, status: 'Connecting' }, 'connecting'],
    [{ connected: false, status: 'disconnected' }, 'disconnected'],
    [{ connected: false, status: 'Auth Failed' }, 'error'],
    [{ connected: false, status: 'ERROR' }, 'error'],
    [{ connected: false, status: 'Local socket disconnected' }, 'idle'],
  ])('lamp of %o is %s', (feed, state) => {
    expect(lampState(feed)).toBe(state);
  });
});
