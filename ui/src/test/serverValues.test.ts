import { describe, expect, it } from "vitest";
import { configText, valuesText } from "../serverValues";
import type { EnvEntry } from "../serverValues";

const env = (obj: Record<string, string>): EnvEntry[] => Object.entries(obj).map(([key, value]) => ({ key, value }));

describe("JSON texts of the editor's values", () => {
  it.each<{ command: string; args: string[]; env: Record<string, string> }>([
    { command: "", args: [], env: {} },
    { command: "node", args: ["server.js", "--port", "8080"], env: { A: "1", PATH_EXTRA: 'quote " and \\ back' } },
    { command: "ünïcode\n", args: [""], env: { "": "" } },
  ])("configText is two-space JSON of command, args, env: %j", (config) => {
    expect(configText({ ...config, env: env(config.env) })).toBe(JSON.stringify(config, null, 2));
  });

  it("keeps the order of env entries that an object would reorder", () => {
    const entries = [
      { key: "B", value: "b" },
      { key: "1", value: "one" },
    ];
    expect(configText({ command: "c", args: [], env: entries })).toBe(
      '{\n  "command": "c",\n  "args": [],\n  "env": {\n    "B": "b",\n    "1": "one"\n  }\n}',
    );
    expect(valuesText({ name: "n", command: "c", args: [], env: entries })).toBe(
      '{"name":"n","command":"c","args":[],"env":{"B":"b","1":"one"}}',
    );
  });
});
