import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState } from "react";
import type { MouseEvent, RefObject } from "react";
import { ChevronLeftIcon, ChevronRightIcon } from "@heroicons/react/24/solid";
import { XMarkIcon } from "@heroicons/react/24/outline";
import { ipc_invoke } from "./ipc";
import { failureMessage, useStatus } from "./StatusContext";
import type { Flow, Run, Server } from "./types";

// What the views get to reload the lists after they changed the store.
export interface SidePanelHandle {
  // Resolves once the lists are replaced or the failure is logged; never rejects.
  loadFlows(): Promise<void>;
}

export type SidePanelRef = RefObject<SidePanelHandle | null>;

export interface SidePanelProps {
  onFlowSelect: (id: string) => void;
  currentFlowId: string | null;
  onServerSelect: (id: string) => void;
  currentServerId: string | null;
  onRunSelect: (id: string) => void;
  currentRunId: string | null;
}

interface Row {
  id: string;
  label: string;
  // The end of the label that stays on one line, with the badge of a failed
  // run after it.
  unbroken?: string;
  // A run whose execution failed.
  failed?: boolean;
}

// Array sort is stable, so equal keys keep the reply's order.
function rowsByName(items: Record<string, Flow | Server>): Row[] {
  return Object.entries(items)
    .sort(([, a], [, b]) => a.name.localeCompare(b.name))
    .map(([id, item]) => ({ id, label: item.name }));
}

function runInstant(run: Run): number {
  const t = Date.parse(run.created_at);
  // Keeps the comparison consistent for a time that does not read.
  return Number.isNaN(t) ? -Infinity : t;
}

// A row too narrow for the whole label breaks it after the date only, so that
// the time is never split and the badge stays beside it.
function splitAtTime(when: string): [string, string] {
  const at = when.lastIndexOf(", ");
  return at < 0 ? ["", when] : [when.slice(0, at + 2), when.slice(at + 2)];
}

function rowsNewestFirst(runs: Record<string, Run>): Row[] {
  return Object.entries(runs)
    .map(([id, run]) => ({ id, run, instant: runInstant(run) }))
    .sort((a, b) => (a.instant === b.instant ? 0 : b.instant - a.instant))
    .map(({ id, run }) => {
      const [date, time] = splitAtTime(new Date(run.created_at).toLocaleString());
      return { id, label: "Run " + date, unbroken: time, failed: run.error !== undefined };
    });
}

const SidePanel = forwardRef<SidePanelHandle, SidePanelProps>(function SidePanel(props, ref) {
  const [flows, setFlows] = useState<Record<string, Flow>>({});
  const [servers, setServers] = useState<Record<string, Server>>({});
  const [runs, setRuns] = useState<Record<string, Run>>({});
  const [newFlowName, setNewFlowName] = useState("");
  const [newServerName, setNewServerName] = useState("");
  const [collapsed, setCollapsed] = useState(false);
  const { setStatus } = useStatus();

  // A delete decides on deselecting after its reload, by the selection as it
  // stands then, not as it stood at the click.
  const latest = useRef(props);
  latest.current = props;

  const loadFlows = useCallback(async () => {
    try {
      const store = await ipc_invoke("get_flow_store");
      setFlows(store.flows ?? {});
      setServers(store.servers ?? {});
      setRuns(store.runs ?? {});
    } catch (e) {
      console.error("Failed to load flows:", e);
    }
  }, []);

  useImperativeHandle(ref, () => ({ loadFlows }), [loadFlows]);

  useEffect(() => {
    void loadFlows();
  }, [loadFlows]);

  const createItem = async (
    name: string,
    create: (name: string) => Promise<string>,
    failureText: string,
    clearName: () => void,
    select: (id: string) => void,
  ) => {
    if (name.trim() === "") return;
    let id: string;
    try {
      // Sent as typed: surrounding spaces are part of the name.
      id = await create(name);
    } catch (e) {
      console.error(failureText, e);
      return;
    }
    await loadFlows();
    clearName();
    select(id);
  };

  const createFlow = () =>
    createItem(
      newFlowName,
      (name) => ipc_invoke("create_flow", { name }),
      "Failed to create flow:",
      () => setNewFlowName(""),
      (id) => latest.current.onFlowSelect(id),
    );
  const createServer = () =>
    createItem(
      newServerName,
      (name) => ipc_invoke("create_server", { name }),
      "Failed to create server:",
      () => setNewServerName(""),
      (id) => latest.current.onServerSelect(id),
    );

  // A delete that failed leaves its row in place, which alone would look like a
  // click that did nothing: the banner says why, as the views' banners do.
  const deleteItem = async (
    remove: () => Promise<null>,
    failureText: string,
    bannerText: string,
    isCurrent: () => boolean,
    deselect: () => void,
  ) => {
    try {
      await remove();
    } catch (e) {
      console.error(failureText, e);
      setStatus(failureMessage(bannerText, e), "error");
      return;
    }
    await loadFlows();
    if (isCurrent()) deselect();
  };

  const deleteFlow = (id: string) =>
    deleteItem(
      () => ipc_invoke("delete_flow", { flowId: id }),
      "Failed to delete flow:",
      "Failed to delete flow",
      () => latest.current.currentFlowId === id,
      () => latest.current.onFlowSelect(""),
    );
  const deleteServer = (id: string) =>
    deleteItem(
      () => ipc_invoke("delete_server", { serverId: id }),
      "Failed to delete server:",
      "Failed to delete server",
      () => latest.current.currentServerId === id,
      () => latest.current.onServerSelect(""),
    );
  const deleteRun = (id: string) =>
    deleteItem(
      () => ipc_invoke("delete_run", { runId: id }),
      "Failed to delete run:",
      "Failed to delete run",
      () => latest.current.currentRunId === id,
      () => latest.current.onRunSelect(""),
    );

  return (
    <div
      data-testid="side-panel"
      className={`h-full bg-gray-100 border-r border-gray-300 flex flex-col overflow-y-auto scrollbar-shown transition-all duration-200${collapsed ? "" : " w-80"}`}
    >
      <div className="p-4 flex flex-col h-full">
        <div className="flex justify-between items-center mb-4">
          <button
            type="button"
            data-testid="side-panel-toggle"
            className="p-1 rounded-md hover:bg-gray-200"
            onClick={() => setCollapsed((c) => !c)}
          >
            {collapsed ? <ChevronRightIcon className="h-5 w-5" /> : <ChevronLeftIcon className="h-5 w-5" />}
          </button>
        </div>
        {!collapsed && (
          <>
            <h2 className="text-lg font-semibold mb-2">Flows</h2>
            <CreateRow
              kind="flow"
              placeholder="New flow name"
              value={newFlowName}
              onChange={setNewFlowName}
              onCreate={createFlow}
            />
            <ItemList
              kind="flow"
              rows={rowsByName(flows)}
              currentId={props.currentFlowId}
              onSelect={props.onFlowSelect}
              onDelete={deleteFlow}
            />
            <h2 className="text-lg font-semibold mb-2">Servers</h2>
            <CreateRow
              kind="server"
              placeholder="New server name"
              value={newServerName}
              onChange={setNewServerName}
              onCreate={createServer}
            />
            <ItemList
              kind="server"
              rows={rowsByName(servers)}
              currentId={props.currentServerId}
              onSelect={props.onServerSelect}
              onDelete={deleteServer}
            />
            <h2 className="text-lg font-semibold mb-2">Runs</h2>
            <ItemList
              kind="run"
              rows={rowsNewestFirst(runs)}
              currentId={props.currentRunId}
              onSelect={props.onRunSelect}
              onDelete={deleteRun}
            />
          </>
        )}
      </div>
    </div>
  );
});

export default SidePanel;

function CreateRow(props: {
  kind: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  onCreate: () => void;
}) {
  return (
    <div className="mb-4">
      <div className="flex gap-2">
        <input
          type="text"
          data-testid={`new-${props.kind}-name`}
          className="flex-1 border border-gray-300 rounded-md p-1"
          placeholder={props.placeholder}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
        />
        <button
          type="button"
          data-testid={`create-${props.kind}`}
          className="bg-blue-500 text-white px-2 py-1 rounded-md"
          onClick={props.onCreate}
        >
          Create
        </button>
      </div>
    </div>
  );
}

function ItemList(props: {
  kind: string;
  rows: Row[];
  currentId: string | null;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const onDeleteClick = (e: MouseEvent, id: string) => {
    // The row's own click would select the item being deleted.
    e.stopPropagation();
    props.onDelete(id);
  };
  return (
    <div data-testid={`${props.kind}-list`} className="flex-1 overflow-y-auto scrollbar-shown">
      {props.rows.map((row) => (
        <div
          key={row.id}
          data-testid={`${props.kind}-row-${row.id}`}
          className={`p-2 mb-1 rounded-md cursor-pointer flex justify-between items-center ${
            row.id === props.currentId ? "bg-blue-100" : "hover:bg-gray-200"
          }`}
          onClick={() => props.onSelect(row.id)}
          data-failed={row.failed || undefined}
          title={row.failed ? "This run failed" : undefined}
        >
          <span className={row.failed ? "text-red-600" : undefined}>
            {row.label}
            {row.unbroken !== undefined && (
              <span className="whitespace-nowrap">
                {row.unbroken}
                {row.failed && <span className="ml-2 text-xs font-semibold uppercase">Failed</span>}
              </span>
            )}
          </span>
          <button
            type="button"
            data-testid={`delete-${props.kind}-${row.id}`}
            className="text-red-500 hover:text-red-700 p-1"
            onClick={(e) => onDeleteClick(e, row.id)}
          >
            <XMarkIcon className="h-4 w-4" />
          </button>
        </div>
      ))}
    </div>
  );
}
