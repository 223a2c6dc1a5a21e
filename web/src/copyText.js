import { clipboard } from './shell.js';

function copyWithTextArea(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.top = '0';
  area.style.left = '0';
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand('copy') === true;
  } finally {
    area.remove();
  }
}

// Copies through the shell, then the browser's clipboard, then a hidden text area.
// Answers whether the text reached the clipboard; never rejects.
export async function copyText(text) {
  try {
    await clipboard.writeText(text);
    return true;
  } catch {
    // fall through to the browser's ways
  }
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through
  }
  try {
    return copyWithTextArea(text);
  } catch {
    return false;
  }
}
