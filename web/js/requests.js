// Requests to the application and the platform. Every request carries the
// page's login (same origin) and is never answered from a cache.

const CONTROL = 'control.cgi';

export class RequestError extends Error {
  constructor(message, status, text) {
    super(message);
    this.status = status;
    this.text = text;
  }
}

// One action of the application: GET for reading, POST for changes; the
// pairs go in the query of a GET and the body of a POST.
export async function control(action, method = 'GET', pairs = null) {
  const options = { method, credentials: 'same-origin', cache: 'no-store' };
  let url = CONTROL + '?action=' + encodeURIComponent(action);
  if (method === 'GET' && pairs) url += '&' + new URLSearchParams(pairs).toString();
  if (method === 'POST') {
    const body = new URLSearchParams();
    body.append('action', action);
    if (pairs) pairs.forEach(([k, v]) => body.append(k, v));
    options.body = body;
    url = CONTROL;
  }
  const response = await fetch(url, options);
  const text = await response.text();
  return { ok: response.ok, status: response.status, text, type: response.headers.get('Content-Type') || '' };
}

export async function getJson(url) {
  const response = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (!response.ok) throw new RequestError('HTTP ' + response.status, response.status, '');
  return response.json();
}

// The settings document, as text.
export async function fetchSettingsDocument() {
  const r = await control('get_all_parameters');
  if (!r.ok) throw new RequestError('the camera answered HTTP ' + r.status, r.status, r.text);
  return r.text;
}

// The camera's rules for the settings keys, or null when it gives none.
export async function fetchSettingsKeys() {
  try {
    const r = await control('get_settings_keys');
    if (!r.ok || !/json/.test(r.type)) return null;
    const table = JSON.parse(r.text);
    if (!table || !Array.isArray(table.keys)) return null;
    return new Map(table.keys.map((k) => [k.key, k]));
  } catch (e) {
    return null;
  }
}

// The values the settings document cuts to four characters, at full
// precision ({SN, XM, YM} as text), or null when the camera gives none.
export async function fetchPreciseValues() {
  try {
    const r = await control('get_precise_parameters');
    if (!r.ok || !/json/.test(r.type)) return null;
    const values = JSON.parse(r.text);
    return values && typeof values === 'object' ? values : null;
  } catch (e) {
    return null;
  }
}

export async function storeSettings(pairs) {
  return control('set_all_parameters', 'POST', pairs);
}

// A page of the alarm log, newest first; null when the camera keeps none.
export async function fetchHistory(limit, before) {
  let url = '/platform/events/history?limit=' + limit;
  if (before !== null && before !== undefined) url += '&before=' + before;
  const response = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (response.status === 404) return null;
  if (!response.ok) throw new RequestError('HTTP ' + response.status, response.status, '');
  return response.json();
}
