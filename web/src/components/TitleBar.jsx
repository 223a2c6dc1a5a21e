import { appWindow } from '../shell.js';
import { CloseIcon, MinimiseIcon } from './icons.jsx';

const btn =
  'flex h-7 w-7 items-center justify-center rounded-[4px] text-white/60 transition-colors hover:text-white';

export default function TitleBar() {
  return (
    <div
      data-kelvane-drag-region=""
      className="relative z-30 flex h-10 w-full shrink-0 items-center justify-between border-b border-edge/60 bg-surface/80 px-3 backdrop-blur-[8px]"
    >
      <span data-kelvane-drag-region="" className="text-[12px] tracking-[0.2em] text-white/50">
        KELVANE
      </span>
      <div className="flex gap-1">
        <button
          type="button"
          title="Minimise"
          aria-label="Minimise window"
          className={`${btn} hover:bg-white/10`}
          onClick={() => appWindow.minimize().catch(() => {})}
        >
          <MinimiseIcon />
        </button>
        <button
          type="button"
          title="Close"
          aria-label="Close window"
          className={`${btn} hover:bg-danger`}
          onClick={() => appWindow.close().catch(() => {})}
        >
          <CloseIcon />
        </button>
      </div>
    </div>
  );
}
