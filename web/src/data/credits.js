// Content of the About dialog. The names are placeholders of our own.
export const GAME_TITLE = 'Quarrion: The Kelvane Frontier';
export const FIRST_DEVELOPER = 'Northglass Interactive';

export const THANK_YOU =
  'To everyone who stayed through the quiet months, tested the broken builds and kept asking when the servers were coming back — thank you. Kelvane is here because this community refused to let it go.';

export const CREDITS = [
  { role: 'Kelvane Admin', members: ['Ashen Vale', 'Mirela Tosk', 'Quill'] },
  { role: 'Making Kelvane', members: ['Oren Halloway'] },
  { role: 'Kelvane Moderator', members: ['Brisk', 'Tamsin Roe'] },
  { role: 'Kelvane Helper', members: ['Pell', 'Nadia Crowe', 'Ivo Strand', 'Lumen'] },
  { role: 'Launcher built by', members: ['Kit Marrow'] },
];

export const DISCLAIMER = `This launcher is a community project and is neither affiliated with nor endorsed by ${FIRST_DEVELOPER}, the developer of ${GAME_TITLE}.`;
