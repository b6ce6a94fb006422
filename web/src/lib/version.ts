// The application's version is the "version" of package.json (the build
// takes only that member from the file); the program's own, which it sends
// to the backend, is held to it by a test.
export { version as APP_VERSION } from '../../package.json';
