// The one module that imports the store library: screens read stores through selectors so a
// change re-renders only what shows it.
export { createStore, type StoreApi } from 'zustand/vanilla';
export { useStore } from 'zustand';
