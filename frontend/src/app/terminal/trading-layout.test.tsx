import { fireEvent, render, screen } from '@testing-library/react';
import { TradingLayout, type LayoutPanel } from '@/app/terminal/trading-layout';

const panel = (id: string, title: string): LayoutPanel => ({ id, title, icon: '◆', content: <p>{title} body</p> });
const top = [panel('optionchain', 'Option Chain'), panel('trade-module', 'Trade')];
const bottom = [panel('management', 'Management')];

const rect = (width: number, height: number) => () =>
  ({ left: 0, top: 0, right: width, bottom: height, width, height, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;

function renderLayout() {
  const { container } = render(<TradingLayout top={top} bottom={bottom} topHeight={40} topLeftWidth={33} />);
  const layout = container.querySelector<HTMLElement>('.trading-layout')!;
  layout.getBoundingClientRect = rect(1000, 1000);
  for (const row of container.querySelectorAll<HTMLElement>('.layout-row')) row.getBoundingClientRect = rect(1000, 500);
  return container;
}

const topShare = (c: HTMLElement) => c.querySelector<HTMLElement>('.layout-top')!.style.flexBasis;
const leftShare = (c: HTMLElement) => c.querySelector<HTMLElement>('.layout-top .layout-cell')!.style.flexBasis;
const rowSplitter = () => screen.getAllByTitle('Drag to resize').find((s) => s.classList.contains('splitter-row'))!;
const columnSplitter = () => screen.getAllByTitle('Drag to resize').find((s) => s.classList.contains('splitter-column'))!;

it('starts at the given sizes and drags the row splitter only between 30 and 80 percent', () => {
  const c = renderLayout();
  expect(topShare(c)).toBe('40%');
  expect(leftShare(c)).toBe('33%');
  const s = rowSplitter();
  fireEvent.pointerDown(s, { clientY: 400 });
  fireEvent.pointerMove(s, { clientY: 450 });
  expect(topShare(c)).toBe('45%');
  fireEvent.pointerMove(s, { clientY: -2000 });
  expect(topShare(c)).toBe('30%');
  fireEvent.pointerMove(s, { clientY: 3000 });
  expect(topShare(c)).toBe('80%');
  fireEvent.pointerUp(s);
  expect(document.body.style.cursor).toBe('');
});

it('drags the column splitter between 25 and 75 percent of the row', () => {
  const c = renderLayout();
  const s = columnSplitter();
  fireEvent.pointerDown(s, { clientX: 330 });
  expect(document.body.style.cursor).toBe('col-resize');
  fireEvent.pointerMove(s, { clientX: 0 });
  expect(leftShare(c)).toBe('25%');
  fireEvent.pointerMove(s, { clientX: 2000 });
  expect(leftShare(c)).toBe('75%');
  fireEvent.pointerUp(s);
});

it('reorders panels of a row from the keyboard and keeps the order across a reload', () => {
  const { unmount } = render(<TradingLayout top={top} bottom={bottom} />);
  const ids = () => [...document.querySelectorAll<HTMLElement>('.layout-top [data-panel]')].map((p) => p.dataset.panel);
  expect(ids()).toEqual(['optionchain', 'trade-module']);
  fireEvent.keyDown(screen.getByRole('button', { name: 'Move Trade panel' }), { key: 'ArrowLeft' });
  expect(ids()).toEqual(['trade-module', 'optionchain']);
  expect(JSON.parse(localStorage.getItem('tarsune-trading-layout-top-order')!)).toEqual(['trade-module', 'optionchain']);
  // A row of one panel offers no handle.
  expect(screen.queryByRole('button', { name: 'Move Management panel' })).toBeNull();
  unmount();
  render(<TradingLayout top={top} bottom={bottom} />);
  expect(ids()).toEqual(['trade-module', 'optionchain']);
});

it('shows only the top row, without a row splitter, when there is no bottom panel', () => {
  render(<TradingLayout top={top} bottom={[]} />);
  expect(screen.getAllByTitle('Drag to resize')).toHaveLength(1);
  expect(screen.getByText('Trade body')).toBeInTheDocument();
});
