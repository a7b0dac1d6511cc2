import '@testing-library/jest-dom/vitest';

// Each test starts from a fresh page: no storage, no bridge, nothing rendered.
afterEach(async () => {
  if (typeof window === 'undefined') return;
  const { cleanup } = await import('@testing-library/react');
  cleanup();
  window.localStorage.clear();
  window.sessionStorage.clear();
  delete window.__HALVEX__;
});
