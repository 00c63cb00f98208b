// The page's script that runs before the interface's own (see firstFrame.ts).
import { startPage } from './firstFrame';

startPage();
