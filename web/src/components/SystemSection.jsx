import { copyText } from '../copyText.js';
import { failingChecks } from '../checks.js';
import CheckRow from './CheckRow.jsx';
import { SettingsButton, SettingsRow, SettingsSection } from './settingsParts.jsx';

// The drawer's copy of the system-check report: every failing check, hidden or not.
export default function SystemSection({ report, settings, update, onToast, marker, setMarker }) {
  const copy = async (command) => {
    if (await copyText(command)) setMarker(command);
    else onToast(0, command);
  };

  let body;
  if (!report) {
    body = <p className="text-[14px] text-white/40">Checking…</p>;
  } else if (report.allOk) {
    body = (
      <p className="text-[14px] text-white/50">{`Everything the launcher needs is installed on ${report.distro}.`}</p>
    );
  } else {
    body = (
      <>
        {settings.dismissed_checks !== '' && (
          <SettingsRow label="Startup warnings are hidden">
            <SettingsButton onClick={() => update('dismissed_checks', '')}>Show again</SettingsButton>
          </SettingsRow>
        )}
        {failingChecks(report).map((c, i) => (
          <CheckRow key={`${c.id}-${i}`} check={c} marker={marker} onCopy={copy} variant="drawer" />
        ))}
      </>
    );
  }
  return <SettingsSection title="System">{body}</SettingsSection>;
}
