#pragma once

// The protocol commands this program sends to the browser, in one place so
// that the rest of browser control names them from here. What each reply is
// relied on for is noted beside it; the events relied on are in events.h.

namespace browser::contract {

// Finding and attaching the page, and the page's start-up sequence.
inline constexpr const char kTargetSetDiscoverTargets[] = "Target.setDiscoverTargets";
inline constexpr const char kTargetAttachToTarget[] = "Target.attachToTarget";  // sessionId
inline constexpr const char kTargetSetAutoAttach[] = "Target.setAutoAttach";
inline constexpr const char kRuntimeEnable[] = "Runtime.enable";
inline constexpr const char kRuntimeEvaluate[] = "Runtime.evaluate";  // result.className
inline constexpr const char kLogEnable[] = "Log.enable";
inline constexpr const char kNetworkEnable[] = "Network.enable";
inline constexpr const char kInspectorEnable[] = "Inspector.enable";
inline constexpr const char kPageEnable[] = "Page.enable";
inline constexpr const char kDomEnable[] = "DOM.enable";
inline constexpr const char kCssEnable[] = "CSS.enable";
inline constexpr const char kPageSetLifecycleEventsEnabled[] = "Page.setLifecycleEventsEnabled";

// Navigation.
inline constexpr const char kPageNavigate[] = "Page.navigate";  // errorText

// Viewport.
inline constexpr const char kEmulationSetDeviceMetricsOverride[] =
    "Emulation.setDeviceMetricsOverride";
inline constexpr const char kEmulationSetTouchEmulationEnabled[] =
    "Emulation.setTouchEmulationEnabled";

// Page state.
inline constexpr const char kDomGetDocument[] = "DOM.getDocument";  // root

// Element query, click and text.
inline constexpr const char kDomPerformSearch[] = "DOM.performSearch";  // searchId, resultCount
inline constexpr const char kDomGetSearchResults[] = "DOM.getSearchResults";  // nodeIds
inline constexpr const char kDomDiscardSearchResults[] = "DOM.discardSearchResults";
// Fails with -32000 "Could not compute box model." for an element without a box.
inline constexpr const char kDomGetBoxModel[] = "DOM.getBoxModel";
inline constexpr const char kDomResolveNode[] = "DOM.resolveNode";  // object.objectId
inline constexpr const char kRuntimeCallFunctionOn[] =
    "Runtime.callFunctionOn";  // result, exceptionDetails
inline constexpr const char kRuntimeReleaseObject[] = "Runtime.releaseObject";
inline constexpr const char kDomScrollIntoViewIfNeeded[] = "DOM.scrollIntoViewIfNeeded";
inline constexpr const char kDomGetContentQuads[] = "DOM.getContentQuads";  // quads
inline constexpr const char kInputDispatchMouseEvent[] = "Input.dispatchMouseEvent";

// Typing into a form field.
inline constexpr const char kDomFocus[] = "DOM.focus";
inline constexpr const char kInputInsertText[] = "Input.insertText";

// A picture of the page.
inline constexpr const char kPageCaptureScreenshot[] = "Page.captureScreenshot";  // data

}  // namespace browser::contract
