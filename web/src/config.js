/* global __KELVANE_ENDPOINTS__ */
// Deployment addresses, taken from config/endpoints.json when the page is built.
const endpoints = typeof __KELVANE_ENDPOINTS__ !== 'undefined' ? __KELVANE_ENDPOINTS__ : {};

export const MEDIA_BASE = String(endpoints.mediaBase ?? '').replace(/\/+$/, '');
export const WEBSITE_URL = endpoints.website ?? '';
export const DISCORD_URL = endpoints.discordInvite ?? '';
export const BACKGROUND_VIDEO = `${MEDIA_BASE}/kelvane-bg1.mp4`;
export const SURPRISE_VIDEO = `${MEDIA_BASE}/rickroll.mp4`;
