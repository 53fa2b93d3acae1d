import { dialogMethods, type Args, type Method, type Reply } from "./methods";
import { withPageDialogs, type Rpc } from "./pageDialogs";

// The window shell injects this object at document start; in browser mode it is
// absent and calls go over the loopback transport instead.
export interface Binding {
  call(method: string, args: string): Promise<string>;
}

declare global {
  interface Window {
    cadrem?: Binding;
  }
}

export const tokenHeader = "X-Cadrem-Token";
let token = "";

// Takes the per-run token from the address fragment and removes it, so it is not
// kept in history or shown in the address bar.
export function takeToken(loc: Location = window.location, hist: History = window.history): void {
  const fragment = loc.hash.replace(/^#/, "");
  if (fragment === "") return;
  token = fragment;
  try {
    hist.replaceState(hist.state, "", loc.pathname + loc.search);
  } catch {
    // the token is kept even if the address cannot be rewritten
  }
}

export function currentToken(): string {
  return token;
}

export function setToken(value: string): void {
  token = value;
}

function errorOf(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

// Browser mode: whether the program still answers this page. A call that cannot connect, or that
// a new run answers as an unknown address (it no longer knows this page's token), means the
// program that opened the page is gone; any answered call means it is back.
export const serviceGoneEvent = "cadrem-service-gone";
let gone = false;
export function serviceGone(): boolean {
  return gone;
}
function markGone(now: boolean): void {
  if (gone === now) return;
  gone = now;
  window.dispatchEvent(new Event(serviceGoneEvent));
}

async function viaTransport(method: string, args: unknown[]): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch("/rpc/" + encodeURIComponent(method), {
      method: "POST",
      headers: { "Content-Type": "application/json", [tokenHeader]: token },
      body: JSON.stringify(args),
      cache: "no-store",
    });
  } catch (e) {
    markGone(true);
    throw new Error("REQUEST_FAILED: " + errorOf(e).message);
  }
  markGone(response.status === 404);
  const text = await response.text();
  if (!response.ok) throw new Error(text.trim() || "HTTP_" + response.status);
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new Error("RESPONSE_INVALID");
  }
}

// The loopback transport, typed as the method list says: the JSON edge, where a reply is taken
// for what the method's row declares.
const transport: Rpc = <M extends Method>(method: M, args: Args<M>) => viaTransport(method, args) as Promise<Reply<M>>;

// One call: resolves with the method's JSON result, rejects with an Error whose
// message is the service's error text (a code, at times ": " and a detail).
export async function call<M extends Method>(method: M, ...args: Args<M>): Promise<Reply<M>> {
  const binding = window.cadrem; // looked up at each call: the shell may inject it late
  if (binding && typeof binding.call === "function") {
    let reply: string;
    try {
      reply = await binding.call(method, JSON.stringify(args));
    } catch (e) {
      throw errorOf(e);
    }
    if (reply === "" || reply === undefined || reply === null) return null as Reply<M>;
    return (typeof reply === "string" ? JSON.parse(reply) : reply) as Reply<M>;
  }
  if ((dialogMethods as readonly string[]).includes(method)) {
    return withPageDialogs(() => transport(method, args), transport);
  }
  return transport(method, args);
}

export const requestTimeout = "REQUEST_TIMEOUT";

// Races a pending call against a timer. The call is not cancelled; an outcome
// that arrives after the timer is dropped.
export function withTimeout<T>(pending: Promise<T>, ms = 15000): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      reject(new Error(requestTimeout));
    }, ms);
    pending.then(
      (value) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        resolve(value);
      },
      (reason) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        reject(errorOf(reason));
      },
    );
  });
}

export function errorText(reason: unknown): string {
  return errorOf(reason).message;
}

// True when the rejection text names one of the codes (tested by substring).
export function failedWith(reason: unknown, ...codes: string[]): boolean {
  const text = errorText(reason);
  return codes.some((code) => text.includes(code));
}

// Repeats a task; the next run is scheduled only after the previous one has
// settled, so a slow answer never overlaps the next call. `wait` delays the first run too. The
// task is told whether the polling still runs (an answer that comes after the stop is dropped),
// and ends it by resolving false.
export type PollTask = (running: () => boolean) => Promise<unknown>;
export function poll(task: PollTask, delay: number | (() => number), wait = false): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const running = () => !stopped;
  const next = () => (typeof delay === "function" ? delay() : delay);
  const run = () => {
    if (stopped) return;
    task(running)
      .then((more) => {
        if (more === false) stopped = true;
      })
      .catch(() => undefined)
      .finally(() => {
        if (stopped) return;
        timer = setTimeout(run, next());
      });
  };
  if (wait) timer = setTimeout(run, next());
  else run();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
