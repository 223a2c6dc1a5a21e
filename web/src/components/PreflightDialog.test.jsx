import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import PreflightDialog, { COPY_FAILED } from './PreflightDialog.jsx';
import { installFakeIpc } from '../test/fakeIpc.js';
import { advance, flush } from '../test/helpers.jsx';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const item = (id, install, severity = 'degraded', ok = false) => ({ id, title: `${id} title`, impact: `${id} impact`, ok, severity, install });

function show(report, answers = {}) {
  const fake = installFakeIpc({ answers });
  const closes = [];
  render(<PreflightDialog report={{ distro: 'Arch Linux', allOk: false, hasBlocking: false, ...report }} onClose={(b) => closes.push(b)} />);
  return { fake, closes };
}

describe('system-check dialog', () => {
  it.each([
    [true, 'Some things are missing', 'Detected Arch Linux. The launcher still opens, but parts of it will not work until you install these.'],
    [false, 'Optional components missing', 'Detected Arch Linux. The launcher still opens; these only affect the extras below.'],
  ])('words its header by hasBlocking=%s alone', (hasBlocking, heading, line) => {
    show({ hasBlocking, checks: [item('h264', null, 'blocking')] });
    expect(screen.getByRole('dialog', { name: heading })).toBeInTheDocument();
    expect(screen.getByText(line)).toBeInTheDocument();
    expect(screen.getByTestId('check-dot').className).toContain('bg-danger');
  });

  it('draws only failing checks and nothing at all when none fail', () => {
    const { container } = render(
      <PreflightDialog report={{ distro: 'x', allOk: false, hasBlocking: false, checks: [item('a', 'i', 'degraded', true)] }} onClose={() => {}} />,
    );
    expect(container).toBeEmptyDOMElement();
  });

  it.each([
    ['one distinct command', [item('gst-audio', 'pacman -S gst'), item('alsa', 'pacman -S gst'), item('keyring', null)], false],
    ['two distinct commands', [item('gst-audio', 'pacman -S gst'), item('h264', 'pacman -S libav')], true],
  ])('offers "Copy all commands" only with more than one: %s', (_name, checks, offered) => {
    show({ checks });
    expect(screen.queryByRole('button', { name: 'Copy all commands' }) !== null).toBe(offered);
  });

  it('copies all commands joined with && and marks a row for 2.5 s', async () => {
    const { fake } = show({ checks: [item('gst-audio', 'pacman -S gst'), item('h264', 'pacman -S libav')] });
    fireEvent.click(screen.getByRole('button', { name: 'Copy all commands' }));
    await flush();
    expect(fake.clipboard).toEqual(['pacman -S gst && pacman -S libav']);
    fireEvent.click(screen.getByRole('button', { name: 'pacman -S libav' }));
    await flush();
    expect(screen.getAllByTitle('Copy to clipboard').map((b) => b.textContent)).toEqual(['pacman -S gst', 'copied']);
    await advance(2500);
    expect(screen.getAllByTitle('Copy to clipboard').map((b) => b.textContent)).toEqual(['pacman -S gst', 'pacman -S libav']);
  });

  it('lets an earlier copy timer clear a later marker', async () => {
    show({ checks: [item('gst-audio', 'pacman -S gst'), item('h264', 'pacman -S libav')] });
    fireEvent.click(screen.getByRole('button', { name: 'pacman -S gst' }));
    await flush();
    await advance(2000);
    fireEvent.click(screen.getByRole('button', { name: 'pacman -S libav' }));
    await flush();
    await advance(500);
    expect(screen.queryByText('copied')).toBeNull();
  });

  it('shows the failure note when nothing could copy', async () => {
    show({ checks: [item('h264', 'pacman -S libav')] }, { 'plugin:clipboard-manager|write_text': { error: 'denied' } });
    fireEvent.click(screen.getByRole('button', { name: 'pacman -S libav' }));
    await flush();
    expect(screen.getByText(COPY_FAILED)).toBeInTheDocument();
    await advance(2500);
    expect(screen.queryByText(COPY_FAILED)).toBeNull();
  });

  it.each([
    ['Continue', () => fireEvent.click(screen.getByRole('button', { name: 'Continue' })), false],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' }), false],
    ["Don't show again", () => fireEvent.click(screen.getByRole('button', { name: "Don't show again" })), true],
  ])('%s closes with %s', (_name, act, expected) => {
    const { closes } = show({ checks: [item('h264', null)] });
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveFocus();
    act();
    expect(closes).toEqual([expected]);
  });
});
