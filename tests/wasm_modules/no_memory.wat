;; Calls host.log without exporting a memory.
(module
  (import "host" "log" (func $log (param i32 i32)))
  (memory 1)
  (func (export "run") (result i32)
    (call $log (i32.const 0) (i32.const 1))
    (i32.const 3)))
