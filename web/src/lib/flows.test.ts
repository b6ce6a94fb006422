// The once-per-page-load guards: a second mount of the root must neither
// import again nor check for updates again, and a failed import is not retried.
import { beforeEach, describe, expect, it, vi } from 'vitest';

interface Call {
  cmd: string;
  args?: Record<string, unknown>;
}

function installBridge(answer: (cmd: string) => Promise<unknown>) {
  const calls: Call[] = [];
  const store = new Map<string, string>();
  const win = {
    __QMV_IPC__: {
      invoke: (cmd: string, args?: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return answer(cmd);
      },
      transformCallback: () => 1,
      unregisterCallback: () => {},
      runCallback: () => {},
    },
  };
  vi.stubGlobal('window', win);
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  });
  return { calls, store };
}

describe('once per page load', () => {
  beforeEach(() => {
    vi.resetModules();
    vi.unstubAllGlobals();
  });

  it('imports once; later callers share the first result, a failure included', async () => {
    const { calls, store } = installBridge(async () => {
      throw 'The old history is not valid JSON.';
    });
    store.set('qmv_download_history', '[]');
    const { importLegacyOnce } = await import('./flows');
    await expect(importLegacyOnce()).rejects.toBe('The old history is not valid JSON.');
    await expect(importLegacyOnce()).rejects.toBe('The old history is not valid JSON.');
    expect(calls.filter((c) => c.cmd === 'import_legacy')).toHaveLength(1);
    expect(store.get('qmv_download_history')).toBe('[]');
  });

  it('checks for an update once', async () => {
    const { calls } = installBridge(async () => null);
    const { checkForUpdate } = await import('./flows');
    checkForUpdate(() => false);
    checkForUpdate(() => false);
    await vi.waitFor(() => expect(calls).toEqual([{ cmd: 'plugin:updater|check', args: { timeout: 15000 } }]));
  });

  it('askYesNo sends no kind when none is given and is true only for "Yes"', async () => {
    const answers = ['Yes', 'No', 'yes', null];
    const { calls } = installBridge(async () => answers.shift());
    const { askYesNo } = await import('./flows');
    expect(await askYesNo('m', 't')).toBe(true);
    expect(await askYesNo('m', 't', 'warning')).toBe(false);
    expect(await askYesNo('m', 't')).toBe(false);
    expect(await askYesNo('m', 't')).toBe(false);
    expect(calls[0].args).toEqual({ message: 'm', title: 't', buttons: 'YesNo' });
    expect(Object.keys(calls[0].args!)).not.toContain('kind');
    expect(calls[1].args).toEqual({ message: 'm', title: 't', kind: 'warning', buttons: 'YesNo' });
  });
});
