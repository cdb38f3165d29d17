// Opens a flow of the test's core in a real FlowEditor on a real canvas, with
// the real status banner beside it.
import { render, screen, waitFor } from "@testing-library/react";
import { expect, vi } from "vitest";
import FlowEditor from "../FlowEditor";
import { LeaveGuardContext } from "../leaveGuard";
import type { LeaveGuard } from "../leaveGuard";
import type { SidePanelHandle } from "../SidePanel";
import { StatusProvider } from "../StatusContext";
import StatusToast from "../StatusToast";
import type { Flow } from "../types";

export function sidePanel() {
  const loadFlows = vi.fn(async () => {});
  const ref: { current: SidePanelHandle | null } = { current: { loadFlows } };
  return { loadFlows, ref };
}

// `guard` is the slot where the editor registers the question App asks before
// it replaces the editor.
export function renderEditor(flowId: string, ref = sidePanel().ref) {
  const guard: { current: LeaveGuard | null } = { current: null };
  const editor = (id: string) => (
    <StatusProvider>
      <StatusToast />
      <LeaveGuardContext.Provider value={guard}>
        <FlowEditor flowId={id} sidePanelRef={ref} />
      </LeaveGuardContext.Provider>
    </StatusProvider>
  );
  const view = render(editor(flowId));
  return { ...view, guard, reopen: (otherId: string) => view.rerender(editor(otherId)) };
}

// Resolves once the flow's name and all its nodes are drawn: the canvas draws
// nodes a render after it receives them.
export async function renderFlow(flowId: string, shown: Flow, ref = sidePanel().ref) {
  const view = renderEditor(flowId, ref);
  await screen.findByDisplayValue(shown.name);
  await waitFor(() => {
    for (const node of shown.nodes) expect(nodeElement(node.id)).not.toBeNull();
  });
  return view;
}

export const saveButton = () => screen.getByText("Save Changes") as HTMLButtonElement;

export const handleIds = (node: Element) =>
  [...node.querySelectorAll(".react-flow__handle")].map((h) => h.getAttribute("data-handleid"));

export const nodeElement = (id: string) => document.querySelector<HTMLElement>(`.react-flow__node[data-id="${id}"]`)!;

export const banner = () => screen.queryByTestId("status-toast");
