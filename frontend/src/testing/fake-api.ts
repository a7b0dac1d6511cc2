// A fetch for component tests: answers "METHOD /path" from a table (a function may answer
// differently per call) and records every request with its parsed body.

export interface SentRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  body: unknown;
}

export type Answer = { status?: number; body: unknown } | ((sent: SentRequest) => { status?: number; body: unknown });

export function fakeApi(routes: Record<string, Answer>) {
  const sent: SentRequest[] = [];
  const fn = vi.fn(async (url: string, init?: RequestInit) => {
    const u = new URL(url);
    const method = init?.method ?? 'GET';
    const req: SentRequest = {
      method,
      path: u.pathname,
      query: u.searchParams,
      body: typeof init?.body === 'string' ? (JSON.parse(init.body) as unknown) : undefined,
    };
    sent.push(req);
    const route = routes[`${method} ${u.pathname}`];
    if (!route) return new Response('', { status: 404 });
    const a = typeof route === 'function' ? route(req) : route;
    return new Response(JSON.stringify(a.body), {
      status: a.status ?? 200,
      headers: { 'Content-Type': 'application/json' },
    });
  });
  vi.stubGlobal('fetch', fn);
  return sent;
}
