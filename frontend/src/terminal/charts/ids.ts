// Identities of the chart windows and the patterns every received identity must match.

export const OWNER_ID_PATTERN = /^[a-zA-Z0-9-]{1,80}$/;
export const WINDOW_ID_PATTERN = /^[a-zA-Z0-9-]{1,100}$/;

/** A random version-4 UUID (also where `crypto.randomUUID` is missing outside secure contexts). */
export function newUuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** Made once per page load of the main window; chart windows carry it in their address. */
const pageOwnerId = newUuid();

function query(): URLSearchParams {
  return new URLSearchParams(typeof window === 'undefined' ? '' : window.location.search);
}

/** The owner id of this page: its address's `ownerId` when valid, else this page's own. */
export function currentOwnerId(): string {
  const fromUrl = query().get('ownerId');
  return fromUrl !== null && OWNER_ID_PATTERN.test(fromUrl) ? fromUrl : pageOwnerId;
}

/** The main window's owner id of this page load (the trading host's scope). */
export function mainOwnerId(): string {
  return pageOwnerId;
}
