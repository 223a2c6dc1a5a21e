import { describe, it, expect } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import AboutDialog from './AboutDialog.jsx';
import { CREDITS } from '../data/credits.js';
import { installFakeIpc } from '../test/fakeIpc.js';
import { flush } from '../test/helpers.jsx';

describe('About dialog', () => {
  it('shows the version once app_version answers, the thanks and the credits in order', async () => {
    const fake = installFakeIpc({ answers: { app_version: { pending: true } } });
    render(<AboutDialog onClose={() => {}} />);
    expect(screen.getByTestId('about-subtitle').textContent).toBe('A community launcher for Project Kelvane');
    fake.resolve('app_version', '0.1.0');
    await flush();
    expect(screen.getByTestId('about-subtitle').textContent).toBe('A community launcher for Project Kelvane · v0.1.0');
    expect(screen.getByRole('button', { name: 'Close' })).toHaveFocus();
    expect(screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual([
      'Kelvane Admin',
      'Making Kelvane',
      'Kelvane Moderator',
      'Kelvane Helper',
      'Launcher built by',
    ]);
    expect(CREDITS.map((g) => g.members.length)).toEqual([3, 1, 2, 4, 1]);
    expect(
      screen.getByText(
        'To everyone who stayed through the quiet months, tested the broken builds and kept asking when the servers were coming back — thank you. Kelvane is here because this community refused to let it go.',
      ),
    ).toBeInTheDocument();
  });

  it('keeps the plain subtitle when app_version fails', async () => {
    installFakeIpc({ answers: { app_version: { error: 'x' } } });
    render(<AboutDialog onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId('about-subtitle').textContent).toBe('A community launcher for Project Kelvane');
  });

  it('closes on Escape and on Close, not on a click on the overlay', async () => {
    installFakeIpc({});
    let closed = 0;
    render(<AboutDialog onClose={() => (closed += 1)} />);
    fireEvent.click(screen.getByRole('dialog').parentElement);
    expect(closed).toBe(0);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(closed).toBe(2);
  });
});
