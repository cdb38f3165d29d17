import { useCallback, useEffect, useRef, useState } from "react";
import { ipc_invoke } from "./ipc";
import { askToDiscard, useLeaveGuard } from "./leaveGuard";
import { rememberServerDraft, takeServerDraft } from "./session";
import type { SidePanelRef } from "./SidePanel";
import { savesFailing } from "./SaveFailureNotice";
import { failureMessage, useStatus } from "./StatusContext";
import type { Tool } from "./types";
import {
  EMPTY_VALUES,
  addEnvEntry,
  configText,
  duplicateKeys,
  formRecord,
  fromServer,
  jsonRecord,
  readConfig,
  renameEnvEntry,
  setEnvValue,
  unsavableReason,
  valuesText,
  withoutIndex,
} from "./serverValues";
import type { ServerValues } from "./serverValues";

type ViewMode = "form" | "json";

export interface ServerEditorProps {
  serverId: string;
  sidePanelRef: SidePanelRef;
}

const removeClass = "px-3 py-2 text-red-500 hover:text-red-700";
const addClass = "px-3 py-2 text-blue-500 hover:text-blue-700";

export default function ServerEditor({ serverId, sidePanelRef }: ServerEditorProps) {
  const { setStatus } = useStatus();
  const [mode, setMode] = useState<ViewMode>("form");
  const [shownId, setShownId] = useState(serverId);
  const [values, setValues] = useState<ServerValues>(EMPTY_VALUES);
  const [snapshot, setSnapshot] = useState<ServerValues | null>(null);
  const [tools, setTools] = useState<Tool[] | null>(null);
  const [jsonText, setJsonText] = useState("");

  // Another server was chosen: nothing of the previous one may stay on screen
  // or be saved under the new id, even if the new one fails to load. Done while
  // rendering so that no frame shows the old values under the new id.
  if (shownId !== serverId) {
    setShownId(serverId);
    setValues(EMPTY_VALUES);
    setSnapshot(null);
    setTools(null);
    setJsonText("");
  }

  // Answers are applied only for the server still selected, and a load only
  // when no newer load or save has been made since.
  const selectedId = useRef(serverId);
  selectedId.current = serverId;
  const generation = useRef(0);

  const load = useCallback(
    async (id: string) => {
      const mine = ++generation.current;
      const current = () => mine === generation.current && selectedId.current === id;
      try {
        const server = await ipc_invoke("get_server", { serverId: id });
        if (!current()) return;
        const loaded = fromServer(server);
        // The unsaved fields of a page that ended abnormally come back as what
        // they were: edits against the stored server, not yet saved.
        const draft = takeServerDraft(id);
        setSnapshot(loaded);
        setValues(draft ? draft.values : loaded);
        setJsonText(draft ? draft.jsonText : configText(loaded));
        if (draft) setMode(draft.mode);
        setTools(server.tools ?? null);
      } catch (e) {
        console.error("Failed to load server:", e);
        if (current()) setStatus(failureMessage("Failed to load server", e), "error");
      }
    },
    [setStatus],
  );

  useEffect(() => {
    void load(serverId);
  }, [serverId, load]);

  const changed = snapshot !== null && valuesText(values) !== valuesText(snapshot);

  // Kept for a page that ends abnormally, as the flow canvas keeps its own.
  useEffect(() => {
    if (snapshot === null) return;
    rememberServerDraft(changed ? { serverId, values, mode, jsonText } : null);
  }, [serverId, values, mode, jsonText, snapshot, changed]);
  useEffect(() => () => rememberServerDraft(null), []);

  // Read by the guard, which keeps one identity while the view lives.
  const leaveState = useRef({ changed, name: values.name });
  leaveState.current = { changed, name: values.name };
  const mayLeave = useCallback(() => {
    const { changed, name } = leaveState.current;
    return !changed || askToDiscard(name);
  }, []);
  useLeaveGuard(mayLeave);

  // True when the values were saved.
  const save = async (): Promise<boolean> => {
    const id = serverId;
    let record: Record<string, unknown>;
    try {
      // An env object holds each key once: saving two rows of one key would
      // drop one of their values without a word.
      const unsavable = unsavableReason(values);
      if (unsavable) throw unsavable;
      record = mode === "form" ? formRecord(values) : jsonRecord(values.name, jsonText);
      await ipc_invoke("update_server", { serverId: id, server: record });
    } catch (e) {
      console.error("Failed to save changes:", e);
      setStatus(failureMessage("Failed to save changes", e), "error");
      return false;
    }
    if (selectedId.current === id) {
      // A load sent before the save answers with older values.
      generation.current++;
      const saved = fromServer(record as Parameters<typeof fromServer>[0]);
      setSnapshot(saved);
      setValues(saved);
      setJsonText(configText(saved));
    }
    if (!savesFailing()) setStatus("Changes saved successfully", "success");
    await sidePanelRef.current?.loadFlows();
    return true;
  };

  const populate = async () => {
    const id = serverId;
    // The core lists the tools of the stored record, and the load after it
    // replaces the edits: unsaved edits are saved first, or nothing is listed.
    if (changed && !(await save())) return;
    try {
      await ipc_invoke("populate_tools", { serverId: id });
    } catch (e) {
      console.error("Failed to populate tools:", e);
      setStatus(failureMessage("Failed to populate tools", e), "error");
      return;
    }
    if (selectedId.current === id) await load(id);
    setStatus("Tools populated successfully", "success");
  };

  const showJson = () => {
    setJsonText(configText(values));
    setMode("json");
  };

  const editJson = (text: string) => {
    setJsonText(text);
    const config = readConfig(text);
    if (config) setValues((v) => ({ ...v, ...config }));
  };

  return (
    <div className="p-4 space-y-4">
      <h1 className="text-2xl font-bold mb-4">Server Configuration</h1>
      <div className="flex gap-4 mb-4">
        <label className="flex items-center gap-2">
          <input type="radio" name="server-view-mode" checked={mode === "form"} onChange={() => setMode("form")} />
          Form View
        </label>
        <label className="flex items-center gap-2">
          <input type="radio" name="server-view-mode" checked={mode === "json"} onChange={showJson} />
          JSON View
        </label>
      </div>
      {mode === "form" ? (
        <ServerForm values={values} onChange={setValues} />
      ) : (
        <div className="space-y-2">
          <label className="block text-sm font-medium">JSON Configuration</label>
          <textarea
            className="w-full h-64 px-3 py-2 border rounded-md font-mono"
            placeholder="Enter JSON configuration"
            value={jsonText}
            onChange={(e) => editJson(e.target.value)}
          />
        </div>
      )}
      <div className="mt-4">
        <button
          type="button"
          disabled={!changed}
          className={`px-4 py-2 rounded-md ${
            changed ? "bg-blue-500 hover:bg-blue-600 text-white" : "bg-gray-300 text-gray-500 cursor-not-allowed"
          }`}
          onClick={() => void save()}
        >
          Save Changes
        </button>
      </div>
      <div className="mt-8 border-t pt-4">
        <h2 className="text-xl font-bold mb-4">Tools</h2>
        <button
          type="button"
          className="px-4 py-2 bg-green-500 hover:bg-green-600 text-white rounded-md"
          onClick={populate}
        >
          Populate
        </button>
        {(tools ?? []).map((tool, i) => (
          // A server may list a name twice; the position keeps the keys apart.
          <div key={`${i}:${tool.name}`} data-testid="tool-name">
            {tool.name}
          </div>
        ))}
      </div>
    </div>
  );
}

function TextField(props: { label: string; placeholder: string; value: string; onChange: (value: string) => void }) {
  return (
    <div className="space-y-2">
      <label className="block text-sm font-medium">{props.label}</label>
      <input
        type="text"
        className="w-full px-3 py-2 border rounded-md"
        placeholder={props.placeholder}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </div>
  );
}

function ServerForm({ values, onChange }: { values: ServerValues; onChange: (v: ServerValues) => void }) {
  // A key takes part in the duplicate check once its field loses focus, so a
  // key typed on its way past another ("KEY" on the way to "KEY2") marks nothing.
  const [editingKey, setEditingKey] = useState<number | null>(null);
  const duplicates = duplicateKeys(values.env, editingKey);

  const set = (part: Partial<ServerValues>) => onChange({ ...values, ...part });

  return (
    <>
      <TextField label="Name" placeholder="Server name" value={values.name} onChange={(name) => set({ name })} />
      <TextField
        label="Command"
        placeholder="Command to run"
        value={values.command}
        onChange={(command) => set({ command })}
      />
      <div className="space-y-2">
        <label className="block text-sm font-medium">Arguments</label>
        <div className="space-y-2">
          {values.args.map((arg, i) => (
            // Keyed by position, as the placeholders are.
            <div key={i} className="flex gap-2">
              <input
                type="text"
                className="flex-1 px-3 py-2 border rounded-md"
                placeholder={`Argument ${i + 1}`}
                value={arg}
                onChange={(e) => set({ args: values.args.map((a, j) => (j === i ? e.target.value : a)) })}
              />
              <button type="button" className={removeClass} onClick={() => set({ args: withoutIndex(values.args, i) })}>
                Remove
              </button>
            </div>
          ))}
        </div>
        <button type="button" className={addClass} onClick={() => set({ args: [...values.args, ""] })}>
          Add Argument
        </button>
      </div>
      <div className="space-y-2">
        <label className="block text-sm font-medium">Environment Variables</label>
        <div className="space-y-2">
          {values.env.map((entry, i) => {
            const duplicate = i !== editingKey && duplicates.has(entry.key);
            return (
              // Keyed by position: a key input that is being renamed stays the
              // same element and keeps the focus.
              <div key={i} className="flex gap-2">
                <input
                  type="text"
                  className={`w-1/3 px-3 py-2 border rounded-md${duplicate ? " border-red-500 bg-red-50" : ""}`}
                  placeholder="Key"
                  aria-invalid={duplicate}
                  title={duplicate ? "Another variable has this key" : undefined}
                  value={entry.key}
                  onFocus={() => setEditingKey(i)}
                  onBlur={() => setEditingKey(null)}
                  onChange={(e) => set({ env: renameEnvEntry(values.env, i, e.target.value) })}
                />
                <input
                  type="text"
                  className="flex-1 px-3 py-2 border rounded-md"
                  placeholder="Value"
                  value={entry.value}
                  onChange={(e) => set({ env: setEnvValue(values.env, i, e.target.value) })}
                />
                <button type="button" className={removeClass} onClick={() => set({ env: withoutIndex(values.env, i) })}>
                  Remove
                </button>
              </div>
            );
          })}
        </div>
        <button type="button" className={addClass} onClick={() => set({ env: addEnvEntry(values.env) })}>
          Add Environment Variable
        </button>
      </div>
    </>
  );
}
