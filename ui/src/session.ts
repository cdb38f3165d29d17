// What the page shows, kept in the page's session storage while it changes, so
// that the page the shell reloads after its web process ended can show it again:
// the open item, and the open flow's canvas or the open server's fields while
// they hold unsaved changes. Any other load of the page starts afresh and
// forgets it.
import type { CanvasEdge, CanvasNode } from "./flow/canvas";
import type { ServerValues } from "./serverValues";

export type OpenItemKind = "flow" | "server" | "run";

export interface OpenItem {
  kind: OpenItemKind;
  id: string;
}

export interface FlowDraft {
  flowId: string;
  name: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

export interface ServerDraft {
  serverId: string;
  values: ServerValues;
  mode: "form" | "json";
  jsonText: string;
}

const OPEN_ITEM_KEY = "fenmarlo.openItem";
const FLOW_DRAFT_KEY = "fenmarlo.flowDraft";
const SERVER_DRAFT_KEY = "fenmarlo.serverDraft";

// Storage that is full or refused loses only this safety net; the page goes on.
function write(key: string, value: unknown) {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.error("Failed to keep the page's state:", error);
  }
}

function read(key: string): unknown {
  try {
    const text = sessionStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

export function rememberOpenItem(item: OpenItem | null) {
  write(OPEN_ITEM_KEY, item);
}

export function rememberFlowDraft(draft: FlowDraft | null) {
  write(FLOW_DRAFT_KEY, draft);
}

export function rememberServerDraft(draft: ServerDraft | null) {
  write(SERVER_DRAFT_KEY, draft);
}

// The drafts recalled after a reload, until the view of their item takes them.
let recalledDraft: FlowDraft | null = null;
let recalledServerDraft: ServerDraft | null = null;

function isOpenItem(value: unknown): value is OpenItem {
  const item = value as OpenItem | null;
  return (
    typeof item === "object" &&
    item !== null &&
    (item.kind === "flow" || item.kind === "server" || item.kind === "run") &&
    typeof item.id === "string" &&
    item.id !== ""
  );
}

function isFlowDraft(value: unknown): value is FlowDraft {
  const draft = value as FlowDraft | null;
  return (
    typeof draft === "object" &&
    draft !== null &&
    typeof draft.flowId === "string" &&
    typeof draft.name === "string" &&
    Array.isArray(draft.nodes) &&
    Array.isArray(draft.edges)
  );
}

const isText = (value: unknown): value is string => typeof value === "string";

function isServerDraft(value: unknown): value is ServerDraft {
  const draft = value as ServerDraft | null;
  const values = draft?.values;
  return (
    typeof draft === "object" &&
    draft !== null &&
    isText(draft.serverId) &&
    (draft.mode === "form" || draft.mode === "json") &&
    isText(draft.jsonText) &&
    typeof values === "object" &&
    values !== null &&
    isText(values.name) &&
    isText(values.command) &&
    Array.isArray(values.args) &&
    values.args.every(isText) &&
    Array.isArray(values.env) &&
    values.env.every((entry) => typeof entry === "object" && entry !== null && isText(entry.key) && isText(entry.value))
  );
}

// For the page the shell reloaded: the item that was open, and keeps the open
// flow's or server's draft for `takeFlowDraft` or `takeServerDraft`.
export function recallSession(): OpenItem | null {
  const item = read(OPEN_ITEM_KEY);
  const draft = read(FLOW_DRAFT_KEY);
  const serverDraft = read(SERVER_DRAFT_KEY);
  recalledDraft = isFlowDraft(draft) ? draft : null;
  recalledServerDraft = isServerDraft(serverDraft) ? serverDraft : null;
  return isOpenItem(item) ? item : null;
}

// For any other load of the page.
export function forgetSession() {
  write(OPEN_ITEM_KEY, null);
  write(FLOW_DRAFT_KEY, null);
  write(SERVER_DRAFT_KEY, null);
}

// The recalled unsaved canvas of `flowId`, once.
export function takeFlowDraft(flowId: string): FlowDraft | null {
  if (recalledDraft === null || recalledDraft.flowId !== flowId) return null;
  const draft = recalledDraft;
  recalledDraft = null;
  return draft;
}

// The recalled unsaved fields of `serverId`, once.
export function takeServerDraft(serverId: string): ServerDraft | null {
  if (recalledServerDraft === null || recalledServerDraft.serverId !== serverId) return null;
  const draft = recalledServerDraft;
  recalledServerDraft = null;
  return draft;
}
