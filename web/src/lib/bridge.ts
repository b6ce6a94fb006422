// The only module that touches the shell's injected bridge. Everything else
// on the page talks to native code through `invoke`, `listen` and `Channel`.

interface QmvIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (data: unknown) => void): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
}

declare global {
  interface Window {
    __QMV_IPC__?: QmvIpc;
  }
}

function ipc(): QmvIpc {
  const bridge = window.__QMV_IPC__;
  if (!bridge) throw new Error('The connection to the app is missing.');
  return bridge;
}

/** Absent members are not sent at all, so native code never sees them as null. */
function withoutAbsent(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/** Calls a command; resolves with its JSON answer (null for none), rejects with its error value. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const answer = args === undefined ? await ipc().invoke(cmd) : await ipc().invoke(cmd, withoutAbsent(args));
  return (answer === undefined ? null : answer) as T;
}

/** The error value of a failed command as the text the user reads. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error === null || error === undefined) return String(error);
  if (typeof error === 'object') {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

/**
 * Subscribes to a backend event. Resolves once native code has registered the
 * subscription, with a function that ends it.
 */
export async function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<() => Promise<void>> {
  const bridge = ipc();
  const callbackId = bridge.transformCallback((data) => handler(data as EventMessage<T>));
  let eventId: unknown;
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId });
  } catch (error) {
    bridge.unregisterCallback(callbackId);
    throw error;
  }
  return async () => {
    bridge.unregisterCallback(callbackId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** A message channel from native code (the updater reports its download through one). */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = ipc().transformCallback((data) => this.onmessage(data as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
