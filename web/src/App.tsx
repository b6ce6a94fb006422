import { useCallback, useEffect, useRef, useState } from 'react';
import { ToastBar, Toaster } from 'react-hot-toast';
import { AppHeader } from './components/AppHeader';
import { EndedNotice } from './components/EndedNotice';
import { ActiveList } from './components/ActiveList';
import { HistoryList } from './components/HistoryList';
import { OptionsCard, PlaceholderCard, PreviewCard } from './components/PreviewCards';
import { SettingsDialog } from './components/SettingsDialog';
import { UrlCard } from './components/UrlCard';
import { checkForUpdate } from './lib/flows';
import { useDownloads } from './lib/useDownloads';

const TOAST_OPTIONS = {
  className: 'font-mono text-sm font-bold whitespace-pre-line',
  style: { border: '3px solid #000', boxShadow: '4px 4px 0 0 #000', borderRadius: 0, maxWidth: 480 },
};

export function App() {
  const downloads = useDownloads();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const { active, history } = downloads;
  // A modal dialog stands above everything outside it, so while it is open the
  // toasts are drawn inside it; the toast store keeps them across the move.
  const toasts = (
    <Toaster position="top-center" toastOptions={TOAST_OPTIONS}>
      {(shown) => (
        <ToastBar toast={shown}>
          {({ icon, message }) => (
            <>
              {icon}
              {/* a backend text in a toast keeps its own direction */}
              <div dir="auto" className="contents">
                {message}
              </div>
            </>
          )}
        </ToastBar>
      )}
    </Toaster>
  );
  const { remove, clearHistory } = downloads;
  const onRemove = useCallback((id: string) => void remove(id), [remove]);
  const onClear = useCallback(() => void clearHistory(), [clearHistory]);

  // The update flow asks after its download, so it must see the count of that moment.
  const activeCount = useRef(0);
  activeCount.current = active.length;
  useEffect(() => {
    checkForUpdate(() => activeCount.current > 0);
  }, []);

  return (
    <div className="flex min-h-screen flex-col pb-12">
      <AppHeader
        activeCount={active.length}
        historyCount={history.length}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenFolder={() => void downloads.openFolder()}
      />
      <main className="mx-auto mt-6 w-full max-w-7xl space-y-6 px-4 md:px-6">
        <UrlCard onProbe={downloads.probe} onClear={downloads.clearPreview} isProbing={downloads.isProbing} probeError={downloads.probeError} />
        <div className="grid grid-cols-1 gap-6 lg:grid-cols-12" data-testid="main-grid">
          <div className="min-w-0 space-y-6 lg:col-span-7" data-testid="left-block">
            {downloads.preview ? (
              <>
                <PreviewCard preview={downloads.preview} onClear={downloads.clearPreview} />
                <OptionsCard preview={downloads.preview} onStart={downloads.start} />
              </>
            ) : (
              <PlaceholderCard isProbing={downloads.isProbing} />
            )}
          </div>
          <div className="min-w-0 space-y-6 lg:col-span-5" data-testid="right-block">
            <ActiveList items={active} progress={downloads.progress} onStop={downloads.stop} />
            <HistoryList
              items={history}
              onOpenFile={downloads.openFile}
              onOpenFolder={downloads.openFolder}
              onRetry={downloads.retry}
              onRemove={onRemove}
              onClear={onClear}
            />
          </div>
        </div>
      </main>
      <EndedNotice endings={downloads.endings} />
      {settingsOpen && downloads.settings !== null ? (
        <SettingsDialog
          settings={downloads.settings}
          onSave={downloads.saveSettings}
          onChooseFolder={downloads.chooseFolder}
          onClose={() => setSettingsOpen(false)}
        >
          {toasts}
        </SettingsDialog>
      ) : (
        toasts
      )}
    </div>
  );
}
