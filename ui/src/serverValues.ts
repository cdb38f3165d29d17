// The server editor's values and the pure rules that change them.

// Env is kept as a list, not an object: the list keeps the order the user sees
// (an object would move keys like "1" to the front), and a row keeps its
// position while its key is renamed.
export interface EnvEntry {
  key: string;
  value: string;
}

export interface ServerValues {
  name: string;
  command: string;
  args: string[];
  env: EnvEntry[];
}

export type ServerConfig = Omit<ServerValues, "name">;

export const EMPTY_VALUES: ServerValues = { name: "", command: "", args: [], env: [] };

function envText(env: EnvEntry[], indent: string | null): string {
  if (env.length === 0) return "{}";
  const members = env.map(({ key, value }) => `${JSON.stringify(key)}:${indent ? " " : ""}${JSON.stringify(value)}`);
  if (indent === null) return `{${members.join(",")}}`;
  return `{\n${indent}  ${members.join(`,\n${indent}  `)}\n${indent}}`;
}

// Compact JSON of name, command, args and env in that order; two values differ
// for the changed flag exactly when these texts differ.
export function valuesText(v: ServerValues): string {
  return `{"name":${JSON.stringify(v.name)},"command":${JSON.stringify(v.command)},"args":${JSON.stringify(v.args)},"env":${envText(v.env, null)}}`;
}

// What the JSON view shows: command, args and env, two-space indentation.
export function configText(v: ServerConfig): string {
  const args = JSON.stringify(v.args, null, 2).replace(/\n/g, "\n  ");
  return `{\n  "command": ${JSON.stringify(v.command)},\n  "args": ${args},\n  "env": ${envText(v.env, "  ")}\n}`;
}

export function envObject(env: EnvEntry[]): Record<string, string> {
  return Object.fromEntries(env.map(({ key, value }) => [key, value]));
}

export function fromServer(server: { name: string; command: string; args: string[]; env: Record<string, string> }): ServerValues {
  return {
    name: server.name,
    command: server.command,
    args: [...server.args],
    env: Object.entries(server.env).map(([key, value]) => ({ key, value })),
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The form works on texts only: a value of another kind is shown as its JSON
// text; an args that is no array or an env that is no object shows as empty.
function asText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

// The values an edit of the JSON text leads to, or null when the text does
// not read (or reads as null) and nothing may change.
export function readConfig(text: string): ServerConfig | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (parsed === null) return null;
  // Members of a number, text or array read as absent, so those empty all three.
  const members = parsed as Record<string, unknown>;
  const command = members.command || "";
  const args = members.args || [];
  const env = members.env || {};
  return {
    command: asText(command),
    args: Array.isArray(args) ? args.map(asText) : [],
    env: isObject(env) ? Object.entries(env).map(([key, value]) => ({ key, value: asText(value) })) : [],
  };
}

// What "Save Changes" sends from the form: no tools member, so the stored tools stay.
export function formRecord(v: ServerValues): Record<string, unknown> {
  return { name: v.name, command: v.command, args: v.args, env: envObject(v.env) };
}

// What "Save Changes" sends from the JSON view: the edited name, overridden by
// every member of the text. Throws when the text does not parse.
export function jsonRecord(name: string, text: string): Record<string, unknown> {
  const parsed: unknown = JSON.parse(text);
  return { name, ...(isObject(parsed) ? parsed : {}) };
}

// Keys are unique: a second empty key only empties the value of the first.
export function addEnvEntry(env: EnvEntry[]): EnvEntry[] {
  const empty = env.findIndex((e) => e.key === "");
  if (empty < 0) return [...env, { key: "", value: "" }];
  return env.map((e, i) => (i === empty ? { key: "", value: "" } : e));
}

export function setEnvValue(env: EnvEntry[], index: number, value: string): EnvEntry[] {
  return env.map((e, i) => (i === index ? { ...e, value } : e));
}

// Renames the entry at `index` in place. Two rows may hold the same key for a
// while (typing "KEY2" next to "KEY" passes through "KEY"): both are kept, and
// saving waits until the keys differ.
export function renameEnvEntry(env: EnvEntry[], index: number, key: string): EnvEntry[] {
  return env.map((e, i) => (i === index ? { ...e, key } : e));
}

// The keys that more than one row holds, leaving out the row at `skip`.
export function duplicateKeys(env: EnvEntry[], skip: number | null = null): Set<string> {
  const seen = new Set<string>();
  const twice = new Set<string>();
  env.forEach(({ key }, i) => {
    if (i === skip) return;
    if (seen.has(key)) twice.add(key);
    seen.add(key);
  });
  return twice;
}

// Why the values cannot be saved, or null when they can.
export function unsavableReason(v: ServerValues): string | null {
  const [key] = duplicateKeys(v.env);
  return key === undefined ? null : `Duplicate environment variable key ${JSON.stringify(key)}`;
}

export function withoutIndex<T>(items: T[], index: number): T[] {
  return items.filter((_, i) => i !== index);
}
