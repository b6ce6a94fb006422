// A fake of the shell's bridge, installed before the page's own script, and
// helpers around it. The fake answers scripted commands, records every call,
// and fires events through runCallback as native code would.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect, inject } from 'vitest';

export type Answer = { value?: unknown; error?: unknown; defer?: boolean };

export interface FakeConfig {
  answers?: Record<string, Answer | Answer[]>;
  storage?: Record<string, string>;
  viewport?: { width: number; height: number };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  hasArgs: boolean;
}

export const SETTINGS = { output_dir: '/home/user/Downloads/QMV_Downloads', max_concurrent: 3 };

function installFake() {
  // Each test loads the page afresh with its script in the query.
  const raw = new URLSearchParams(location.search).get('fake');
  if (raw === null) return;
  const config = JSON.parse(raw) as FakeConfig;
  const defaults: Record<string, unknown> = {
    'list_items': [],
    'get_settings': { output_dir: '/home/user/Downloads/QMV_Downloads', max_concurrent: 3 },
    'import_legacy': true,
    'plugin:updater|check': null,
  };
  const answers = config.answers ?? {};
  const used: Record<string, number> = {};
  const callbacks = new Map<number, (data: unknown) => void>();
  let nextCallback = 1;
  let nextEvent = 100;
  const fake = {
    calls: [] as { cmd: string; args: unknown; hasArgs: boolean }[],
    deferred: [] as { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[],
    listeners: [] as { event: string; handler: number; eventId: number }[],
    csp: [] as string[],
    /** Settles the oldest held call of `cmd`. */
    settle(cmd: string, answer: { value?: unknown; error?: unknown }) {
      const index = fake.deferred.findIndex((d) => d.cmd === cmd);
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      const [held] = fake.deferred.splice(index, 1);
      if ('error' in answer) held.reject(answer.error);
      else held.resolve(answer.value ?? null);
    },
    emit(event: string, payload: unknown) {
      for (const l of fake.listeners) {
        if (l.event === event && callbacks.has(l.handler)) bridge.runCallback(l.handler, { event, id: l.eventId, payload });
      }
    },
    callbackCount: () => callbacks.size,
    /** Scripts the answers of `cmd` from now on (texts too long for the page's address). */
    script(cmd: string, answer: Answer | Answer[]) {
      answers[cmd] = answer;
      used[cmd] = 0;
    },
  };
  const bridge = {
    invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
      fake.calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)), hasArgs: args !== undefined });
      const scripted = answers[cmd];
      let answer: { value?: unknown; error?: unknown; defer?: boolean } | undefined;
      if (Array.isArray(scripted)) {
        const n = used[cmd] ?? 0;
        used[cmd] = n + 1;
        answer = scripted[Math.min(n, scripted.length - 1)];
      } else answer = scripted;
      if (cmd === 'plugin:event|listen' && (!answer || !('error' in answer) || answer.defer)) {
        const eventId = nextEvent++;
        fake.listeners.push({ event: String(args?.event), handler: Number(args?.handler), eventId });
        if (answer?.defer) {
          return new Promise((resolve, reject) => fake.deferred.push({ cmd, resolve: () => resolve(eventId), reject }));
        }
        return Promise.resolve(eventId);
      }
      if (cmd === 'plugin:event|unlisten') {
        fake.listeners = fake.listeners.filter((l) => l.eventId !== args?.eventId);
      }
      if (answer?.defer) return new Promise((resolve, reject) => fake.deferred.push({ cmd, resolve, reject }));
      if (answer && 'error' in answer) return Promise.reject(answer.error);
      if (answer && 'value' in answer) return Promise.resolve(answer.value);
      return Promise.resolve(cmd in defaults ? defaults[cmd] : null);
    },
    transformCallback(fn: (data: unknown) => void): number {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    runCallback(id: number, data: unknown) {
      callbacks.get(id)?.(data);
    },
  };
  Object.defineProperty(window, '__QMV_IPC__', { value: bridge });
  Object.defineProperty(window, '__fake', { value: fake });
  document.addEventListener('securitypolicyviolation', (e) => fake.csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  localStorage.clear();
  for (const [key, value] of Object.entries(config.storage ?? {})) localStorage.setItem(key, value);
  // The web view's own read, which waits with the page stopped: the page must
  // never use it. A call is recorded and never answered.
  Object.defineProperty(navigator, 'clipboard', {
    value: {
      readText: () => {
        fake.calls.push({ cmd: 'navigator.clipboard.readText', args: undefined, hasArgs: false });
        return new Promise(() => {});
      },
    },
  });
}

let browser: Browser;
let context: BrowserContext;
let page: Page;
let consoleLines: string[] = [];
let run = 0;

/**
 * Connects the file's tests to the shared browser with one page, which every
 * test loads afresh (a new page costs seconds on a loaded machine).
 */
export function useBrowser() {
  beforeAll(async () => {
    const baseURL = inject('baseURL');
    browser = await chromium.connect(inject('wsEndpoint'));
    context = await browser.newContext({ viewport: { width: 1100, height: 780 } });
    // Nothing leaves the machine: only the page's own server is reachable.
    await context.route('**/*', (route) =>
      route.request().url().startsWith(baseURL) ? route.continue() : route.abort('addressunreachable'),
    );
    await context.addInitScript(installFake);
    page = await context.newPage();
    page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  });
  afterAll(async () => {
    await context?.close();
    await browser?.close();
  });
}

export interface OpenPage {
  page: Page;
  console: string[];
  calls(cmd?: string): Promise<Call[]>;
  emit(payload: unknown): Promise<void>;
  settle(cmd: string, answer: { value?: unknown; error?: unknown }): Promise<void>;
  script(cmd: string, answer: Answer | Answer[]): Promise<void>;
  waitForCall(cmd: string, count?: number): Promise<Call[]>;
  csp(): Promise<string[]>;
}

export async function openPage(config: FakeConfig = {}, options: { waitForLoad?: boolean; fakeClock?: boolean } = {}): Promise<OpenPage> {
  const baseURL = inject('baseURL');
  run += 1;
  // The page's timers and Date then move only when the test says so, for the
  // rest of the file's tests: only a file's last test asks for it.
  if (options.fakeClock) await page.clock.install();
  await page.setViewportSize(config.viewport ?? { width: 1100, height: 780 });
  consoleLines = [];
  const lines = consoleLines;
  await page.goto(`${baseURL}/index.html?run=${run}&fake=${encodeURIComponent(JSON.stringify(config))}`);

  const calls = async (cmd?: string) => {
    const all = (await page.evaluate(() => (window as any).__fake.calls)) as Call[];
    return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
  };
  const waitForCall = async (cmd: string, count = 1) => {
    await expect.poll(async () => (await calls(cmd)).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(count);
    return calls(cmd);
  };
  const opened: OpenPage = {
    page,
    console: lines,
    calls,
    waitForCall,
    emit: (payload) => page.evaluate((p) => (window as any).__fake.emit('download-progress', p), payload),
    settle: (cmd, answer) => page.evaluate(([c, a]) => (window as any).__fake.settle(c, a), [cmd, answer] as const),
    script: (cmd, answer) => page.evaluate(([c, a]) => (window as any).__fake.script(c, a), [cmd, answer] as const),
    csp: () => page.evaluate(() => (window as any).__fake.csp as string[]),
  };
  if (options.waitForLoad !== false) {
    const settingsScripted = config.answers?.['get_settings'];
    if (!settingsScripted || !('defer' in (Array.isArray(settingsScripted) ? settingsScripted[0] : settingsScripted))) {
      await waitForCall('get_settings');
    }
  }
  return opened;
}

let itemCounter = 0;
export function makeItem(over: Record<string, unknown> = {}) {
  itemCounter += 1;
  const now = Date.now();
  return {
    id: String(1_700_000_000_000 + itemCounter),
    source_url: `https://www.youtube.com/watch?v=clip${itemCounter}`,
    title: `Clip number ${itemCounter}`,
    author: 'Some Channel',
    thumbnail: '',
    platform: 'youtube',
    kind: 'video',
    quality: '1080',
    status: 'done',
    file_path: `/home/user/Downloads/QMV_Downloads/clip${itemCounter}.mp4`,
    size_bytes: 12_900_000,
    error: null,
    created_at: now - itemCounter * 1000,
    updated_at: now - 5 * 60_000,
    ...over,
  };
}

export async function toastTexts(page: Page): Promise<string[]> {
  return page.locator('[role="status"]').allTextContents();
}

export async function screenshot(page: Page, name: string, options: { fullPage?: boolean } = {}) {
  const dir = resolve(__dirname, '../../test-results');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: resolve(dir, `${name}.png`), fullPage: options.fullPage });
}

export interface AxNode {
  role: string;
  name: string;
  description: string;
}

/**
 * The role, accessible name and description that the browser's own
 * accessibility tree (what assistive tools read) gives each element that
 * matches the selector, in document order.
 */
export async function accessibleNodes(page: Page, selector: string): Promise<AxNode[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector });
    const out: AxNode[] = [];
    for (const nodeId of nodeIds) {
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
      const node = nodes[0];
      out.push({
        role: String(node?.role?.value ?? ''),
        name: String(node?.name?.value ?? ''),
        description: String(node?.description?.value ?? ''),
      });
    }
    return out;
  } finally {
    await cdp.detach();
  }
}
