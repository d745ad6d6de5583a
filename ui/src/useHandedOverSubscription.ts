import { useEffect, useRef } from 'react';
import { listen, type UnlistenFn } from './platform';

interface Subscription {
  n: number;
  // Null until the subscribing request has answered, and for good when it was refused.
  end: UnlistenFn | null;
  made: boolean;
  retired: boolean;
}

const ignore = () => {};

// Subscribes `handle` to `event` anew whenever `renew` changes. A new subscription takes over
// only once the back end has answered it, and the ones before it are ended only then, so no
// event is lost in between; only the newest subscription in place hands events on, so none is
// handled twice while an older one is still being ended. A refused subscription leaves the one
// before it in charge.
export function useHandedOverSubscription(
  event: string,
  handle: (payload: string) => void,
  renew: unknown,
) {
  const handleRef = useRef(handle);
  handleRef.current = handle;
  const count = useRef(0);
  const inCharge = useRef(0);
  const live = useRef(new Set<Subscription>());

  const endOnce = (sub: Subscription) => {
    if (live.current.delete(sub)) sub.end?.().catch(ignore);
  };

  useEffect(() => {
    const sub: Subscription = { n: ++count.current, end: null, made: false, retired: false };
    live.current.add(sub);
    listen<string>(event, (e) => {
      if (inCharge.current === sub.n) handleRef.current(e.payload);
    }).then(
      (end) => {
        sub.end = end;
        sub.made = true;
        // Let go of before its answer came: the page left, or it was retired.
        if (!live.current.has(sub)) return void end().catch(ignore);
        if (sub.n < inCharge.current) {
          if (sub.retired) endOnce(sub);
          return;
        }
        inCharge.current = sub.n;
        for (const older of [...live.current]) if (older.n < sub.n && older.retired && older.made) endOnce(older);
      },
      () => {
        sub.made = true;
        live.current.delete(sub);
      },
    );
    return () => {
      sub.retired = true;
      if (sub.made && inCharge.current > sub.n) endOnce(sub);
    };
  }, [event, renew]);

  // Leaving the page's life ends whatever is left, in charge or not.
  useEffect(() => {
    const subs = live.current;
    return () => {
      for (const sub of [...subs]) {
        if (sub.made) endOnce(sub);
        else subs.delete(sub);
      }
    };
  }, []);
}
