// Values the pages share with the program's API.

// What a stored password looks like in forms: the API never sends the password itself.
export const PWD_PLACEHOLDER = '\u200b'.repeat(12);
export const NO_PERMISSIONS = '---------';
export const DEFAULT_PERMISSIONS = 'rw-r--r--';
// Above this many result items the result filter is disabled.
export const MAX_FILTERABLE_ITEMS = 10000;
export const MAX_PROJECTS = 30;
export const MAX_RULES = 30;
export const MAX_PERMISSIONS = 20;
export const MAX_CONDITIONS = 20;

export const PROJECT_LIMIT_TEXT = 'Project limit reached!';
export const DEFAULT_PORTS = { local: 0, sftp: 22, ftp: 21 };
export const PRODUCT_NAME = 'Quorvane';
