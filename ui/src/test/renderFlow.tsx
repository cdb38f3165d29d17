// Opens a flow of the fake core in a real FlowEditor on a real canvas.
import { render, screen } from "@testing-library/react";
import { vi } from "vitest";
import FlowEditor from "../FlowEditor";
import type { SidePanelHandle } from "../SidePanel";

export function sidePanel() {
  const loadFlows = vi.fn(async () => {});
  const ref: { current: SidePanelHandle | null } = { current: { loadFlows } };
  return { loadFlows, ref };
}

export async function renderFlow(flowId: string, name: string, ref = sidePanel().ref) {
  const view = render(<FlowEditor flowId={flowId} sidePanelRef={ref} />);
  await screen.findByDisplayValue(name);
  return view;
}

export const saveButton = () => screen.getByText("Save Changes") as HTMLButtonElement;

export const handleIds = (node: Element) =>
  [...node.querySelectorAll(".react-flow__handle")].map((h) => h.getAttribute("data-handleid"));

export const nodeElement = (id: string) => document.querySelector(`.react-flow__node[data-id="${id}"]`)!;
