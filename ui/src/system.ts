// The desktop system the page runs on, for the texts that send the user to the system's own
// tools. The window's web view tells: WebView2 on Windows reports "Win32" and a Windows user
// agent, WebKitGTK a Linux one. The page never runs anywhere else, so all that is not Windows is
// taken as Linux.
export type HostSystem = 'windows' | 'linux';

export function hostSystem(nav: Pick<Navigator, 'platform' | 'userAgent'> = navigator): HostSystem {
  return /^win/i.test(nav.platform) || /\bWindows\b/.test(nav.userAgent) ? 'windows' : 'linux';
}
