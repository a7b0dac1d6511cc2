import { createStore, useStore } from '@/shared/lib/store';

// What the orders and positions tables show, shared between each table and its toolbar in the
// Trade panel's header.

export const ORDER_FILTERS = [
  ['all', 'All'],
  ['open', 'Open'],
  ['complete', 'Complete'],
  ['rejected', 'Rejected'],
  ['cancelled', 'Cancelled'],
] as const;
export type OrderFilter = (typeof ORDER_FILTERS)[number][0];

export const POSITION_FILTERS = [
  ['all', 'All'],
  ['open', 'Open'],
  ['closed', 'Closed'],
] as const;
export type PositionFilter = (typeof POSITION_FILTERS)[number][0];

export const POSITION_COLUMNS = [
  ['product', 'Product'],
  ['avg', 'Avg'],
  ['ltp', 'LTP'],
  ['realized', 'Realized'],
  ['unrealized', 'Unrealized'],
] as const;
export type PositionColumn = (typeof POSITION_COLUMNS)[number][0];

export interface TableViews {
  orderFilter: OrderFilter;
  positionFilter: PositionFilter;
  positionColumns: Record<PositionColumn, boolean>;
}

export const tableViewsStore = createStore<TableViews>(() => ({
  orderFilter: 'all',
  positionFilter: 'all',
  positionColumns: { product: true, avg: true, ltp: true, realized: false, unrealized: false },
}));

export function useTableViews<T>(selector: (s: TableViews) => T): T {
  return useStore(tableViewsStore, selector);
}

const OPEN_STATUSES = new Set(['OPEN', 'TRIGGER PENDING', 'AMO REQ RECEIVED', 'PUT ORDER REQ RECEIVED', 'VALIDATION PENDING', 'OPEN PENDING', 'MODIFY PENDING']);

export function isOpenStatus(status: string): boolean {
  return OPEN_STATUSES.has(status);
}

export function orderMatches(filter: OrderFilter, status: string): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'open':
      return isOpenStatus(status);
    case 'complete':
      return status === 'COMPLETE';
    case 'rejected':
      return status === 'REJECTED';
    case 'cancelled':
      return status === 'CANCELLED';
  }
}
