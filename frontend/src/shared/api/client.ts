import { getBrokerConnection } from '@/shared/api/broker-connection';

// The one HTTP client of the local API. Every screen goes through it so the session header, the
// timeouts and the error texts are the same everywhere.

export const DEV_API_BASE = 'http://localhost:3000';
export const DEFAULT_TIMEOUT_MS = 10_000;
export const ORDER_PLACEMENT_TIMEOUT_MS = 180_000;
export const SESSION_HEADER = 'X-Halvex-Session';
export const INVALID_PATH = 'Invalid local broker API path';
export const REQUEST_ABORTED = 'Request aborted';
export const ORDER_OUTCOME_UNKNOWN =
  'Order request outcome unknown. Reconcile orders before retrying.';

export type HttpMethod = 'GET' | 'POST' | 'PUT' | 'DELETE';

export interface RequestOptions {
  params?: Record<string, string | number | boolean | undefined>;
  timeoutMs?: number;
  /** Ends the request early (the caller no longer wants its answer); it then fails with REQUEST_ABORTED. */
  signal?: AbortSignal;
}

export interface ApiReply<T> {
  status: number;
  data: T;
}

export type ApiErrorKind = 'response' | 'no-response' | 'request';

export class ApiError extends Error {
  readonly kind: ApiErrorKind;
  readonly status: number | undefined;
  readonly body: unknown;

  constructor(message: string, kind: ApiErrorKind, status?: number, body?: unknown) {
    super(message);
    this.name = 'ApiError';
    this.kind = kind;
    this.status = status;
    this.body = body;
  }
}

/** The message of any thrown value, with a fallback for values that carry none. */
export function errorMessage(err: unknown, fallback = 'Unknown error'): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return fallback;
}

function isOrderMutation(method: HttpMethod, path: string): boolean {
  return method !== 'GET' && path.startsWith('/api/trading/orders');
}

function parseBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

async function request<T>(
  method: HttpMethod,
  path: string,
  body: unknown,
  options: RequestOptions = {},
): Promise<ApiReply<T>> {
  const conn = getBrokerConnection();
  let base = DEV_API_BASE;
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (conn) {
    // Once the real address is known no request may be pointed at another host.
    if (!path.startsWith('/') || path.startsWith('//')) {
      const err = new ApiError(INVALID_PATH, 'request');
      console.error('API Error:', err.message);
      throw err;
    }
    base = `http://127.0.0.1:${conn.port}`;
    headers[SESSION_HEADER] = conn.token;
  }
  let timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  if (method === 'POST' && path === '/api/trading/orders') timeoutMs = ORDER_PLACEMENT_TIMEOUT_MS;

  let url: string;
  let payload: string | undefined;
  try {
    // The path is appended to the base as written, so a path can never name another host.
    const u = new URL(base + (path.startsWith('/') ? path : `/${path}`));
    for (const [k, v] of Object.entries(options.params ?? {})) {
      if (v !== undefined) u.searchParams.set(k, String(v));
    }
    url = u.href;
    payload = body === undefined ? undefined : JSON.stringify(body);
  } catch (cause) {
    const err = new ApiError(errorMessage(cause, 'Request could not be made'), 'request');
    console.error('API Error:', err.message);
    throw err;
  }

  if (options.signal?.aborted) throw new ApiError(REQUEST_ABORTED, 'no-response');
  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, timeoutMs);
  const callerSignal = options.signal;
  const onCallerAbort = () => abort.abort();
  callerSignal?.addEventListener('abort', onCallerAbort, { once: true });
  try {
    let res: Response;
    let text: string;
    try {
      res = await fetch(url, { method, headers, body: payload, signal: abort.signal });
      text = await res.text();
    } catch (cause) {
      const transport = timedOut
        ? `timeout of ${timeoutMs}ms exceeded`
        : callerSignal?.aborted
          ? REQUEST_ABORTED
          : errorMessage(cause, 'Network Error');
      const message = isOrderMutation(method, path) ? ORDER_OUTCOME_UNKNOWN : transport;
      console.error('API No Response', method, path, transport);
      throw new ApiError(message, 'no-response');
    }
    const data = parseBody(text);
    if (res.status < 200 || res.status > 299) {
      const serverText =
        data !== null && typeof data === 'object' && typeof (data as { error?: unknown }).error === 'string'
          ? (data as { error: string }).error
          : `Request failed with status code ${res.status}`;
      console.error('API Error:', res.status);
      throw new ApiError(serverText, 'response', res.status, data);
    }
    return { status: res.status, data: data as T };
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener('abort', onCallerAbort);
  }
}

export const apiClient = {
  get: <T>(path: string, options?: RequestOptions) => request<T>('GET', path, undefined, options),
  post: <T>(path: string, body?: unknown, options?: RequestOptions) =>
    request<T>('POST', path, body, options),
  put: <T>(path: string, body?: unknown, options?: RequestOptions) =>
    request<T>('PUT', path, body, options),
  delete: <T>(path: string, options?: RequestOptions) =>
    request<T>('DELETE', path, undefined, options),
};
