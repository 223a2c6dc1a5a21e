import { DiscordIcon, GlobeIcon, InfoIcon } from './icons.jsx';

const ICONS = { globe: GlobeIcon, discord: DiscordIcon, info: InfoIcon };

export default function LinkButton({ label, icon, onClick }) {
  const Icon = ICONS[icon] ?? InfoIcon;
  return (
    <button
      type="button"
      title={label}
      onClick={onClick}
      className="flex flex-1 items-center justify-center gap-2 rounded-[6px] border border-edge/70 bg-surface-2/60 p-3 text-[12px] text-white/60 backdrop-blur-[8px] transition-all hover:-translate-y-0.5 hover:border-accent/40 hover:bg-white/10 hover:text-white focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent"
    >
      <Icon size={16} />
      <span>{label}</span>
    </button>
  );
}
