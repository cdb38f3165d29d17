import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import ServerEditor from "../ServerEditor";
import { LeaveGuardContext } from "../leaveGuard";
import type { LeaveGuard } from "../leaveGuard";
import type { SidePanelHandle } from "../SidePanel";
import { recallSession, takeServerDraft } from "../session";
import { StatusProvider } from "../StatusContext";
import StatusToast from "../StatusToast";
import type { Server, Tool } from "../types";
import { answer, argsOf, deferred, invoke } from "./ipcMock";
import type { Handlers } from "./ipcMock";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));

const tool = (name: string): Tool => ({ name, description: null, inputSchema: { type: "object" } });
const server = (parts: Partial<Server> = {}): Server => ({ name: "Srv", command: "", args: [], env: {}, tools: null, ...parts });

// The server commands as the core answers them, reader texts included.
function serverCore(servers: Record<string, Server>, listed: Tool[] = [tool("echo"), tool("add")]): Handlers {
  return {
    get_server: ({ serverId }) => {
      if (!servers[serverId]) throw "Server not found";
      return structuredClone(servers[serverId]);
    },
    update_server: ({ serverId, server: record }) => {
      for (const key of ["name", "command", "args", "env"]) {
        if (!(key in record)) throw `invalid args \`server\` for command \`update_server\`: missing field \`${key}\``;
      }
      const tools = record.tools ?? servers[serverId]?.tools ?? null;
      servers[serverId] = { name: record.name, command: record.command, args: record.args, env: record.env, tools };
      return null;
    },
    populate_tools: ({ serverId }) => {
      servers[serverId].tools = listed;
      return null;
    },
  };
}

function renderEditor(serverId: string) {
  const handle: SidePanelHandle = { loadFlows: vi.fn(async () => {}) };
  const sidePanelRef = { current: handle };
  // Where the editor registers the question App asks before it replaces it.
  const guard: { current: LeaveGuard | null } = { current: null };
  const ui = (id: string) => (
    <StatusProvider>
      <StatusToast />
      <LeaveGuardContext.Provider value={guard}>
        <ServerEditor serverId={id} sidePanelRef={sidePanelRef} />
      </LeaveGuardContext.Provider>
    </StatusProvider>
  );
  const view = render(ui(serverId));
  return {
    loadFlows: handle.loadFlows,
    rerender: (id: string) => view.rerender(ui(id)),
    guard,
    unmount: () => view.unmount(),
  };
}

const byPlaceholder = (text: string) => screen.getByPlaceholderText(text) as HTMLInputElement;
const values = (placeholder: string | RegExp) =>
  (screen.queryAllByPlaceholderText(placeholder) as HTMLInputElement[]).map((i) => i.value);
const envRows = () => {
  const keys = values("Key");
  const vals = values("Value");
  return keys.map((k, i) => [k, vals[i]]);
};
const marked = () =>
  (screen.queryAllByPlaceholderText("Key") as HTMLInputElement[]).flatMap((k, i) =>
    k.getAttribute("aria-invalid") === "true" ? [i] : [],
  );
const saveButton = () => screen.getByRole("button", { name: "Save Changes" });
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const toastText = () => screen.queryByTestId("status-toast")?.textContent ?? null;
const jsonArea = () => screen.getByPlaceholderText("Enter JSON configuration") as HTMLTextAreaElement;
const showJsonView = () => fireEvent.click(screen.getByLabelText("JSON View"));
const showFormView = () => fireEvent.click(screen.getByLabelText("Form View"));
const parseError = (text: string) => {
  try {
    JSON.parse(text);
  } catch (e) {
    return (e as Error).message;
  }
  throw new Error(`${text} parses`);
};

async function loaded(name = "Srv") {
  await waitFor(() => expect(byPlaceholder("Server name").value).toBe(name));
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  invoke.mockReset();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("form view", () => {
  it("a new server shows empty fields, no rows, no tools and a disabled save", async () => {
    answer(serverCore({ s1: server() }));
    renderEditor("s1");
    await loaded();
    expect(byPlaceholder("Command to run").value).toBe("");
    expect(values(/^Argument /)).toEqual([]);
    expect(envRows()).toEqual([]);
    expect(screen.queryAllByTestId("tool-name")).toEqual([]);
    expect(saveButton()).toBeDisabled();
    expect(saveButton().className).toBe("px-4 py-2 rounded-md bg-gray-300 text-gray-500 cursor-not-allowed");
  });

  it("an edit enables save and an edit back disables it", async () => {
    answer(serverCore({ s1: server({ command: "node" }) }));
    renderEditor("s1");
    await loaded();
    type(byPlaceholder("Command to run"), "nodex");
    expect(saveButton()).toBeEnabled();
    expect(saveButton().className).toBe("px-4 py-2 rounded-md bg-blue-500 hover:bg-blue-600 text-white");
    type(byPlaceholder("Command to run"), "node");
    expect(saveButton()).toBeDisabled();
  });

  it("numbers argument placeholders by position", async () => {
    answer(serverCore({ s1: server({ args: ["a", "b", "c"] }) }));
    renderEditor("s1");
    await loaded();
    expect(screen.getAllByPlaceholderText(/^Argument /).map((i) => i.getAttribute("placeholder"))).toEqual([
      "Argument 1",
      "Argument 2",
      "Argument 3",
    ]);
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[0]);
    expect(screen.getAllByPlaceholderText(/^Argument /).map((i) => i.getAttribute("placeholder"))).toEqual([
      "Argument 1",
      "Argument 2",
    ]);
    expect(values(/^Argument /)).toEqual(["b", "c"]);
    fireEvent.click(screen.getByRole("button", { name: "Add Argument" }));
    type(byPlaceholder("Argument 3"), "d");
    expect(values(/^Argument /)).toEqual(["b", "c", "d"]);
  });
});

describe("environment keys", () => {
  it("adding a second empty key only empties the value of the first", async () => {
    answer(serverCore({ s1: server({ env: { A: "1" } }) }));
    renderEditor("s1");
    await loaded();
    const add = screen.getByRole("button", { name: "Add Environment Variable" });
    fireEvent.click(add);
    fireEvent.click(add);
    expect(envRows()).toEqual([["A", "1"], ["", ""]]);
    type(screen.getAllByPlaceholderText("Value")[1], "typed");
    fireEvent.click(add);
    expect(envRows()).toEqual([["A", "1"], ["", ""]]);
  });

  it("renaming a key keeps its place and the focus, typing several characters", async () => {
    answer(serverCore({ s1: server({ env: { A: "1", B: "2", C: "3" } }) }));
    renderEditor("s1");
    await loaded();
    const first = screen.getAllByPlaceholderText("Key")[0];
    first.focus();
    for (const key of ["AP", "API", "API_", "API_K"]) {
      type(screen.getAllByPlaceholderText("Key")[0], key);
      expect(screen.getAllByPlaceholderText("Key")[0]).toBe(first);
      expect(document.activeElement).toBe(first);
    }
    expect(envRows()).toEqual([["API_K", "1"], ["B", "2"], ["C", "3"]]);
  });

  it("a new key typed through an existing one keeps both rows and their values", async () => {
    answer(serverCore({ s1: server({ env: { DEMO_KEY: "kept" } }) }));
    renderEditor("s1");
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Add Environment Variable" }));
    const key = screen.getAllByPlaceholderText("Key")[1];
    key.focus();
    const typed = "DEMO_KEY2";
    for (let n = 1; n <= typed.length; n++) {
      type(key, typed.slice(0, n));
      expect(envRows()).toEqual([["DEMO_KEY", "kept"], [typed.slice(0, n), ""]]);
      // Passing through the other key marks nothing while the field is edited.
      expect(marked()).toEqual([]);
    }
    fireEvent.blur(key);
    expect(marked()).toEqual([]);
  });

  it.each([
    { rename: "C to A", edited: 2, to: "A", marked: [0, 2] },
    { rename: "A to C", edited: 0, to: "C", marked: [0, 2] },
    { rename: "B to A", edited: 1, to: "A", marked: [0, 1] },
  ])("renaming $rename keeps both, marks them once the field loses focus, and refuses to save", async ({ edited, to, marked: both }) => {
    const servers = { s1: server({ env: { A: "1", B: "2", C: "3" } }) };
    answer(serverCore(servers));
    const { loadFlows } = renderEditor("s1");
    await loaded();
    const input = screen.getAllByPlaceholderText("Key")[edited];
    input.focus();
    type(input, to);
    const rows = [["A", "1"], ["B", "2"], ["C", "3"]];
    rows[edited][0] = to;
    expect(envRows()).toEqual(rows);
    expect(marked()).toEqual([]);
    fireEvent.blur(input);
    expect(marked()).toEqual(both);
    expect(screen.getAllByPlaceholderText("Key")[both[0]]).toHaveClass("w-1/3 px-3 py-2 border rounded-md border-red-500");

    fireEvent.click(saveButton());
    const refusal = `Failed to save changes: Duplicate environment variable key "${to}"`;
    await waitFor(() => expect(toastText()).toBe(refusal));
    expect(errors).toHaveBeenCalledWith("Failed to save changes:", `Duplicate environment variable key "${to}"`);
    expect(argsOf("update_server")).toEqual([]);
    expect(envRows()).toEqual(rows);
    expect(loadFlows).not.toHaveBeenCalled();

    // Told apart again, the rows lose their marks and save as they are.
    type(input, "Z");
    expect(marked()).toEqual([]);
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastText()).toBe("Changes saved successfully"));
    rows[edited][0] = "Z";
    expect(servers.s1.env).toEqual(Object.fromEntries(rows));
  });

  it("two rows whose keys were both emptied are marked too", async () => {
    answer(serverCore({ s1: server({ env: { A: "1", B: "2" } }) }));
    renderEditor("s1");
    await loaded();
    for (const key of screen.getAllByPlaceholderText("Key")) {
      key.focus();
      type(key, "");
      fireEvent.blur(key);
    }
    expect(marked()).toEqual([0, 1]);
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastText()).toBe('Failed to save changes: Duplicate environment variable key ""'));
  });

  it("counts the order of entries as a change", async () => {
    answer(serverCore({ s1: server({ env: { A: "1", B: "2" } }) }));
    renderEditor("s1");
    await loaded();
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[0]);
    fireEvent.click(screen.getByRole("button", { name: "Add Environment Variable" }));
    type(screen.getAllByPlaceholderText("Key")[1], "A");
    type(screen.getAllByPlaceholderText("Value")[1], "1");
    expect(envRows()).toEqual([["B", "2"], ["A", "1"]]);
    expect(saveButton()).toBeEnabled();
  });

  it("an edited value and a removed row show in the saved record", async () => {
    answer(serverCore({ s1: server({ env: { A: "1", B: "2" } }) }));
    renderEditor("s1");
    await loaded();
    type(screen.getAllByPlaceholderText("Value")[1], "22");
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[0]);
    fireEvent.click(saveButton());
    await waitFor(() => expect(argsOf("update_server")).toHaveLength(1));
    expect(argsOf("update_server")[0]).toEqual({ serverId: "s1", server: { name: "Srv", command: "", args: [], env: { B: "22" } } });
  });
});

describe("save", () => {
  it("from the form sends the four members without tools, keeps the stored tools, then reloads the panel", async () => {
    const servers = { s1: server({ command: "node", args: ["x.js"], env: { K: "v" }, tools: [tool("kept")] }) };
    answer(serverCore(servers));
    const { loadFlows } = renderEditor("s1");
    await loaded();
    type(byPlaceholder("Server name"), "");
    type(byPlaceholder("Command to run"), "deno");
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastText()).toBe("Changes saved successfully"));
    const [call] = argsOf("update_server") as { server: Record<string, unknown> }[];
    expect(Object.keys(call.server)).toEqual(["name", "command", "args", "env"]);
    expect(call).toEqual({ serverId: "s1", server: { name: "", command: "deno", args: ["x.js"], env: { K: "v" } } });
    expect(servers.s1.tools).toEqual([tool("kept")]);
    await waitFor(() => expect(loadFlows).toHaveBeenCalledTimes(1));
    expect(saveButton()).toBeDisabled();
    expect(screen.getAllByTestId("tool-name").map((t) => t.textContent)).toEqual(["kept"]);
  });

  it("from the JSON view sends the edited name followed by every member of the text", async () => {
    const servers = { s1: server({ name: "Old", tools: [tool("kept")] }) };
    answer(serverCore(servers));
    renderEditor("s1");
    await loaded("Old");
    showJsonView();
    const text = JSON.stringify({ name: "New", command: "py", args: ["-m", "srv"], env: { A: "1" }, tools: [tool("t")], extra: 1 });
    type(jsonArea(), text);
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastText()).toBe("Changes saved successfully"));
    expect(argsOf("update_server")).toEqual([
      { serverId: "s1", server: { name: "New", command: "py", args: ["-m", "srv"], env: { A: "1" }, tools: [tool("t")], extra: 1 } },
    ]);
    // The JSON text is rebuilt, the tools list waits for the next load.
    expect(jsonArea().value).toBe(JSON.stringify({ command: "py", args: ["-m", "srv"], env: { A: "1" } }, null, 2));
    expect(screen.getAllByTestId("tool-name").map((t) => t.textContent)).toEqual(["kept"]);
    expect(saveButton()).toBeDisabled();
    showFormView();
    expect(byPlaceholder("Server name").value).toBe("New");
  });

  const missingArgs = "invalid args `server` for command `update_server`: missing field `args`";
  const unreadable = '{"command": "py",';
  it.each([
    { text: JSON.stringify({ command: "py", env: {} }), error: missingArgs, shown: missingArgs },
    { text: unreadable, error: expect.any(SyntaxError), shown: parseError(unreadable) },
  ])("a failure is logged and shown with its reason, and nothing changes: $text", async ({ text, error, shown }) => {
    answer(serverCore({ s1: server() }));
    const { loadFlows } = renderEditor("s1");
    await loaded();
    showJsonView();
    type(jsonArea(), JSON.stringify({ command: "py", args: [], env: {} }));
    type(jsonArea(), text);
    expect(saveButton()).toBeEnabled();
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastText()).toBe(`Failed to save changes: ${shown}`));
    expect(errors).toHaveBeenCalledWith("Failed to save changes:", error);
    expect(jsonArea().value).toBe(text);
    expect(saveButton()).toBeEnabled();
    expect(loadFlows).not.toHaveBeenCalled();
  });
});

describe("JSON view", () => {
  async function editorWithUnsavedForm() {
    answer(serverCore({ s1: server({ command: "node", args: ["a"], env: { K: "v" } }) }));
    renderEditor("s1");
    await loaded();
    type(byPlaceholder("Command to run"), "deno");
  }

  it("shows the current unsaved form values without the name", async () => {
    await editorWithUnsavedForm();
    showJsonView();
    expect(screen.queryByPlaceholderText("Server name")).toBeNull();
    expect(jsonArea().value).toBe('{\n  "command": "deno",\n  "args": [\n    "a"\n  ],\n  "env": {\n    "K": "v"\n  }\n}');
  });

  it.each(["5", "true", '"text"', "[1, 2]", '{"command": 0, "args": null, "env": false}', "{}"])(
    "%s empties command, args and env",
    async (text) => {
      await editorWithUnsavedForm();
      showJsonView();
      type(jsonArea(), text);
      showFormView();
      expect(byPlaceholder("Command to run").value).toBe("");
      expect(values(/^Argument /)).toEqual([]);
      expect(envRows()).toEqual([]);
      expect(byPlaceholder("Server name").value).toBe("Srv");
    },
  );

  it.each(["{", "null", '{"command": "x"'])("%s changes nothing", async (text) => {
    answer(serverCore({ s1: server({ command: "node", args: ["a"], env: { K: "v" } }) }));
    renderEditor("s1");
    await loaded();
    showJsonView();
    type(jsonArea(), text);
    expect(jsonArea().value).toBe(text);
    expect(saveButton()).toBeDisabled();
    expect(screen.queryByTestId("status-toast")).toBeNull();
    showFormView();
    expect(byPlaceholder("Command to run").value).toBe("node");
    expect(values(/^Argument /)).toEqual(["a"]);
    expect(envRows()).toEqual([["K", "v"]]);
  });

  it("shows values of other kinds as their JSON text in the form", async () => {
    answer(serverCore({ s1: server() }));
    renderEditor("s1");
    await loaded();
    showJsonView();
    type(jsonArea(), '{"command": 7, "args": ["x", 1, {"a": true}], "env": {"N": 2, "S": "s"}}');
    showFormView();
    expect(byPlaceholder("Command to run").value).toBe("7");
    expect(values(/^Argument /)).toEqual(["x", "1", '{"a":true}']);
    expect(envRows()).toEqual([["N", "2"], ["S", "s"]]);
  });

  it("switching to the form parses nothing", async () => {
    answer(serverCore({ s1: server({ command: "node" }) }));
    renderEditor("s1");
    await loaded();
    showJsonView();
    type(jsonArea(), '{"command": "first"}');
    fireEvent.change(jsonArea(), { target: { value: "not json" } });
    showFormView();
    expect(byPlaceholder("Command to run").value).toBe("first");
  });
});

describe("populate", () => {
  it("without edits lists the tools and shows their names, without reloading the panel", async () => {
    answer(serverCore({ s1: server({ command: "node" }) }, [tool("echo"), tool("add")]));
    const { loadFlows } = renderEditor("s1");
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Populate" }));
    await waitFor(() => expect(toastText()).toBe("Tools populated successfully"));
    expect(screen.getAllByTestId("tool-name").map((t) => t.textContent)).toEqual(["echo", "add"]);
    expect(argsOf("update_server")).toEqual([]);
    expect(argsOf("populate_tools")).toEqual([{ serverId: "s1" }]);
    expect(loadFlows).not.toHaveBeenCalled();
  });

  it.each(["form", "json"] as const)("saves unsaved edits of the %s view first, then lists the tools of the saved record", async (view) => {
    const servers = { s1: server({ command: "node", tools: [tool("old")] }) };
    const core = serverCore(servers, [tool("echo")]);
    const order: string[] = [];
    answer({
      ...core,
      update_server: (a) => (order.push("update_server"), core.update_server!(a)),
      populate_tools: (a) => (order.push(`populate_tools with ${servers.s1.command}`), core.populate_tools!(a)),
    });
    const { loadFlows } = renderEditor("s1");
    await loaded();
    if (view === "form") type(byPlaceholder("Command to run"), "deno");
    else {
      showJsonView();
      type(jsonArea(), JSON.stringify({ command: "deno", args: ["srv.ts"], env: {} }));
    }
    fireEvent.click(screen.getByRole("button", { name: "Populate" }));
    await waitFor(() => expect(toastText()).toBe("Tools populated successfully"));
    expect(order).toEqual(["update_server", "populate_tools with deno"]);
    expect(screen.getAllByTestId("tool-name").map((t) => t.textContent)).toEqual(["echo"]);
    expect(servers.s1.command).toBe("deno");
    expect(saveButton()).toBeDisabled();
    // The save reloads the panel as "Save Changes" does.
    expect(loadFlows).toHaveBeenCalledTimes(1);
    showFormView();
    expect(byPlaceholder("Command to run").value).toBe("deno");
  });

  it("lists nothing when saving the edits first fails, and keeps them", async () => {
    answer(serverCore({ s1: server({ env: { A: "1", B: "2" } }) }));
    renderEditor("s1");
    await loaded();
    const key = screen.getAllByPlaceholderText("Key")[1];
    key.focus();
    type(key, "A");
    fireEvent.blur(key);
    fireEvent.click(screen.getByRole("button", { name: "Populate" }));
    await waitFor(() => expect(toastText()).toBe('Failed to save changes: Duplicate environment variable key "A"'));
    expect(argsOf("populate_tools")).toEqual([]);
    expect(envRows()).toEqual([["A", "1"], ["A", "2"]]);
  });

  it("a failure is logged and shown with its reason and the edits stay", async () => {
    answer({
      ...serverCore({ s1: server() }),
      populate_tools: () => {
        throw "Request timed out";
      },
    });
    renderEditor("s1");
    await loaded();
    type(byPlaceholder("Command to run"), "edit");
    fireEvent.click(screen.getByRole("button", { name: "Populate" }));
    await waitFor(() => expect(toastText()).toBe("Failed to populate tools: Request timed out"));
    expect(errors).toHaveBeenCalledWith("Failed to populate tools:", "Request timed out");
    // Saved before the listing failed, and still shown.
    expect(argsOf("update_server")).toHaveLength(1);
    expect(byPlaceholder("Command to run").value).toBe("edit");
  });

  it("reports success even when the reload after it fails", async () => {
    const core = serverCore({ s1: server() });
    let loads = 0;
    answer({ ...core, get_server: (a) => (++loads > 1 ? Promise.reject("Store not found") : core.get_server!(a)) });
    renderEditor("s1");
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Populate" }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to load server:", "Store not found"));
    await waitFor(() => expect(toastText()).toBe("Tools populated successfully"));
  });
});

describe("loading", () => {
  it("a failed load is logged and shown; the view stays empty with save disabled", async () => {
    answer(serverCore({}));
    renderEditor("gone");
    await waitFor(() => expect(toastText()).toBe("Failed to load server: Server not found"));
    expect(errors).toHaveBeenCalledWith("Failed to load server:", "Server not found");
    expect(byPlaceholder("Server name").value).toBe("");
    type(byPlaceholder("Command to run"), "x");
    expect(saveButton()).toBeDisabled();
  });

  it("an answer for a server no longer selected is dropped", async () => {
    const slowA = deferred<Server>();
    const core = serverCore({ a: server({ name: "A", command: "a-cmd" }), b: server({ name: "B", command: "b-cmd" }) });
    answer({ ...core, get_server: (args) => (args.serverId === "a" ? slowA.promise : core.get_server!(args)) });
    const { rerender } = renderEditor("a");
    rerender("b");
    await loaded("B");
    await act(async () => slowA.resolve(server({ name: "A", command: "a-cmd", tools: [tool("a-tool")] })));
    expect(byPlaceholder("Server name").value).toBe("B");
    expect(byPlaceholder("Command to run").value).toBe("b-cmd");
    expect(screen.queryAllByTestId("tool-name")).toEqual([]);
    type(byPlaceholder("Command to run"), "b2");
    fireEvent.click(saveButton());
    await waitFor(() => expect(argsOf("update_server")).toHaveLength(1));
    expect(argsOf("update_server")[0]).toEqual({ serverId: "b", server: { name: "B", command: "b2", args: [], env: {} } });
  });

  it("a failed load of the newly selected server shows nothing of the previous one", async () => {
    answer(serverCore({ a: server({ name: "A", command: "a-cmd", tools: [tool("a-tool")] }) }));
    const { rerender } = renderEditor("a");
    await loaded("A");
    showJsonView();
    rerender("gone");
    await waitFor(() => expect(toastText()).toBe("Failed to load server: Server not found"));
    // The view mode stays; the values, the JSON text and the tools go.
    expect(jsonArea().value).toBe("");
    expect(screen.queryAllByTestId("tool-name")).toEqual([]);
    type(jsonArea(), JSON.stringify({ command: "x", args: [], env: {} }));
    expect(saveButton()).toBeDisabled();
    showFormView();
    expect(byPlaceholder("Server name").value).toBe("");
  });

  it("keeps the view mode when another server is selected and shows that one's JSON", async () => {
    answer(serverCore({ a: server({ name: "A", command: "a-cmd" }), b: server({ name: "B", command: "b-cmd" }) }));
    const { rerender } = renderEditor("a");
    await loaded("A");
    showJsonView();
    rerender("b");
    await waitFor(() => expect(jsonArea().value).toContain("b-cmd"));
  });

  it("a save answered after another server was selected does not touch that one", async () => {
    const slowSave = deferred<null>();
    const core = serverCore({ a: server({ name: "A" }), b: server({ name: "B", command: "b-cmd" }) });
    answer({ ...core, update_server: () => slowSave.promise });
    const { rerender, loadFlows } = renderEditor("a");
    await loaded("A");
    type(byPlaceholder("Command to run"), "a-new");
    fireEvent.click(saveButton());
    rerender("b");
    await loaded("B");
    await act(async () => slowSave.resolve(null));
    expect(byPlaceholder("Command to run").value).toBe("b-cmd");
    expect(saveButton()).toBeDisabled();
    type(byPlaceholder("Command to run"), "b-new");
    expect(saveButton()).toBeEnabled();
    expect(loadFlows).toHaveBeenCalledTimes(1);
  });
});

describe("being replaced", () => {
  it("asks before unsaved edits are discarded, naming the server, and only then", async () => {
    answer(serverCore({ s1: server({ command: "py" }) }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const view = renderEditor("s1");
    await loaded();
    expect(view.guard.current!()).toBe(true);
    expect(confirm).not.toHaveBeenCalled();

    type(byPlaceholder("Command to run"), "node");
    type(byPlaceholder("Server name"), "Renamed");
    expect(view.guard.current!()).toBe(false);
    expect(confirm).toHaveBeenCalledWith("Discard unsaved changes to Renamed?");
    // Cancel keeps the edits as they were.
    expect(byPlaceholder("Command to run").value).toBe("node");
    expect(saveButton()).toBeEnabled();
    confirm.mockReturnValue(true);
    expect(view.guard.current!()).toBe(true);

    // Edits taken back are no unsaved edits, and a save leaves none.
    type(byPlaceholder("Command to run"), "py");
    type(byPlaceholder("Server name"), "Srv");
    confirm.mockClear();
    expect(view.guard.current!()).toBe(true);
    type(byPlaceholder("Command to run"), "deno");
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveButton()).toBeDisabled());
    expect(view.guard.current!()).toBe(true);
    expect(confirm).not.toHaveBeenCalled();

    view.unmount();
    expect(view.guard.current).toBeNull();
  });
});

describe("tools list", () => {
  it.each([
    [null, []],
    [[], []],
    [[tool("b"), tool("a"), tool("b")], ["b", "a", "b"]],
  ])("tools %j show as %j", async (tools, names) => {
    answer(serverCore({ s1: server({ tools }) }));
    renderEditor("s1");
    await loaded();
    expect(screen.queryAllByTestId("tool-name").map((t) => t.textContent)).toEqual(names);
  });
});

describe("a page reloaded after its web process ended", () => {
  afterEach(() => sessionStorage.clear());
  const kept = () => JSON.parse(sessionStorage.getItem("fenmarlo.serverDraft") ?? "null");

  it("keeps the unsaved fields while they differ from the stored server", async () => {
    answer(serverCore({ s1: server({ command: "py", env: { A: "1" } }) }));
    const view = renderEditor("s1");
    await loaded();
    expect(kept()).toBeNull();

    type(byPlaceholder("Command to run"), "node");
    expect(kept()).toEqual({
      serverId: "s1",
      values: { name: "Srv", command: "node", args: [], env: [{ key: "A", value: "1" }] },
      mode: "form",
      jsonText: '{\n  "command": "py",\n  "args": [],\n  "env": {\n    "A": "1"\n  }\n}',
    });
    showJsonView();
    expect(kept().mode).toBe("json");
    expect(kept().jsonText).toContain('"command": "node"');

    // Back to the stored values: nothing is unsaved, nothing kept.
    type(jsonArea(), '{"command": "py", "args": [], "env": {"A": "1"}}');
    expect(kept()).toBeNull();
    type(jsonArea(), '{"command": "deno", "args": [], "env": {"A": "1"}}');
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveButton()).toBeDisabled());
    expect(kept()).toBeNull();
    type(jsonArea(), '{"command": "bun", "args": [], "env": {}}');
    view.unmount();
    expect(kept()).toBeNull();
  });

  it("brings the recalled fields of its server back as unsaved edits, once", async () => {
    const servers = { s1: server({ command: "py", tools: [tool("echo")] }), s2: server({ name: "Other" }) };
    answer(serverCore(servers));
    const jsonText = '{\n  "command": "node",\n  "args": ["a.js"],\n  "env": {}\n}';
    sessionStorage.setItem(
      "fenmarlo.serverDraft",
      JSON.stringify({
        serverId: "s1",
        values: { name: "Edited", command: "node", args: ["a.js"], env: [] },
        mode: "json",
        jsonText,
      }),
    );
    recallSession();
    const view = renderEditor("s1");
    await waitFor(() => expect(jsonArea().value).toBe(jsonText));
    expect(saveButton()).toBeEnabled();
    expect(screen.queryAllByTestId("tool-name").map((t) => t.textContent)).toEqual(["echo"]);
    showFormView();
    expect(byPlaceholder("Server name").value).toBe("Edited");
    expect(values(/^Argument/)).toEqual(["a.js"]);

    // Taken once: the server opened again is the stored one.
    view.rerender("s2");
    await loaded("Other");
    view.rerender("s1");
    await loaded("Srv");
    expect(byPlaceholder("Command to run").value).toBe("py");
    expect(saveButton()).toBeDisabled();
  });

  it("leaves recalled fields of another server, or of an unreadable shape, alone", async () => {
    answer(serverCore({ s1: server({ command: "py" }) }));
    const draft = { serverId: "s9", values: { name: "N", command: "c", args: [], env: [] }, mode: "form", jsonText: "" };
    sessionStorage.setItem("fenmarlo.serverDraft", JSON.stringify(draft));
    recallSession();
    renderEditor("s1");
    await loaded();
    expect(saveButton()).toBeDisabled();
    expect(takeServerDraft("s9")?.values.command).toBe("c");

    sessionStorage.setItem("fenmarlo.serverDraft", JSON.stringify({ ...draft, serverId: "s1", values: { args: 5 } }));
    recallSession();
    expect(takeServerDraft("s1")).toBeNull();
  });
});
