import type { ReactNode } from 'react';
import { CircleCheck, Download, Folder, Settings, Zap } from 'lucide-react';
import { APP_VERSION } from '../lib/version';

export function CounterChip({ label, count, bgClass, icon }: { label: string; count: number; bgClass: string; icon: ReactNode }) {
  return (
    <div className={`flex items-center gap-1.5 rounded-lg border-2 border-black px-2.5 py-1 text-xs font-bold text-black shadow-[2px_2px_0px_0px_#000] ${bgClass}`} data-testid={`counter-${label.toLowerCase()}`}>
      {icon}
      <div>{label}:</div>
      <div className="rounded border border-black bg-white px-1.5 font-mono font-black" data-testid="count">
        {count}
      </div>
    </div>
  );
}

export function AppHeader({
  activeCount,
  historyCount,
  onOpenSettings,
  onOpenFolder,
}: {
  activeCount: number;
  historyCount: number;
  onOpenSettings: () => void;
  onOpenFolder: () => void;
}) {
  return (
    <header className="relative z-20 w-full border-b-4 border-black bg-[#7c3aed] px-4 py-4 text-white shadow-[0_4px_0_0_#000] md:px-6">
      <div className="mx-auto flex max-w-7xl flex-col items-center justify-between gap-4 md:flex-row">
        <div className="flex items-center gap-3">
          <div className="rotate-[-2deg] rounded-lg border-3 border-black bg-[#facc15] p-1.5 shadow-[3px_3px_0px_0px_#000]">
            <Download className="w-7 h-7 text-black stroke-[3]" />
          </div>
          <div>
            <div className="flex items-center gap-2">
              <h1 className="text-2xl font-black uppercase tracking-tight filter drop-shadow-[2px_2px_0px_#000] md:text-3xl">QMV Desktop</h1>
              <div className="badge-brutal bg-[#06b6d4] text-black">v{APP_VERSION}</div>
            </div>
            <p className="mt-0.5 text-xs font-bold uppercase tracking-widest text-purple-200">Harbinfold</p>
          </div>
        </div>
        <div className="flex flex-wrap items-center justify-center gap-3">
          <CounterChip label="Active" count={activeCount} bgClass="bg-[#06b6d4]" icon={<Zap className="w-4 h-4 fill-black" />} />
          <CounterChip label="History" count={historyCount} bgClass="bg-[#10b981]" icon={<CircleCheck className="w-4 h-4" />} />
          <button type="button" className="btn-brutal px-3 py-1.5 font-mono text-xs font-black" title="Open the download folder" onClick={onOpenFolder}>
            <Folder className="w-4 h-4" />
            Folder
          </button>
          <button
            type="button"
            className="btn-brutal bg-white p-1.5 hover:bg-slate-100"
            title="Application Settings"
            aria-label="Application Settings"
            onClick={onOpenSettings}
          >
            <Settings className="w-5 h-5" />
          </button>
        </div>
      </div>
    </header>
  );
}
